// The Demangler class: its constructor, parse and error.
#include "demangler.h"

#include "guard.h"

namespace ravel {
namespace {

// `self` of parse: the Demangler and the Python object that holds it.
struct DemanglerSelf {
    ms::Demangler *demangler;
    py::handle object;
};

} // namespace
} // namespace ravel

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ravel::DemanglerSelf> {
    PYBIND11_TYPE_CASTER(ravel::DemanglerSelf, make_caster<ms::Demangler>::name);

    bool load(handle src, bool convert) {
        make_caster<ms::Demangler> inner;
        if (!inner.load(src, convert))
            return false;
        value.demangler = &cast_op<ms::Demangler &>(inner);
        value.object = src;
        return true;
    }
};

} // namespace detail
} // namespace pybind11

namespace ravel {

ms::SymbolNode *parse_text(ms::Demangler &demangler, py::handle self, const MangledText &text) {
    if (text.copy)
        py::detail::keep_alive_impl(self, text.copy);
    // A Demangler that has failed once stays failed: its tables may hold
    // half-built entries, so it is never run again.
    if (demangler.Error)
        return nullptr;
    ms::SymbolNode *root = guarded_parse(demangler, text.view);
    if (demangler.Error)
        return nullptr;
    return root;
}

namespace {

ms::SymbolNode *parse(DemanglerSelf self, const MangledText &text) {
    return parse_text(*self.demangler, self.object, text);
}

// pybind11's own destruction of a Demangler's holder, run after the guard
// has forgotten the Demangler.
void (*destroy_holder)(py::detail::value_and_holder &) = nullptr;

void forget_then_destroy(py::detail::value_and_holder &v_h) {
    if (v_h.value_ptr() != nullptr)
        forget_demangler(*v_h.value_ptr<ms::Demangler>());
    destroy_holder(v_h);
}

} // namespace

void bind_demangler(py::module_ &m) {
    harden(py::class_<ms::Demangler>(m, "Demangler"))
        .def(py::init<>())
        .def("parse", &parse, py::keep_alive<1, 2>(), py::keep_alive<0, 1>(),
             py::return_value_policy::reference)
        .def_readonly("error", &ms::Demangler::Error);
    // Every way a Demangler's wrapper goes (deallocation, or a failed
    // construction) destroys its holder through this hook.
    py::detail::type_info *info = py::detail::get_type_info(typeid(ms::Demangler));
    if (info == nullptr)
        py::pybind11_fail("bind_demangler: Demangler is not registered");
    destroy_holder = info->dealloc;
    info->dealloc = &forget_then_destroy;
}

} // namespace ravel
