// Entry point, module body and the core node classes.
#include "guard.h"
#include "ravel.h"

#include <array>

#ifndef RAVEL_MODULE_NAME
#error "RAVEL_MODULE_NAME must name the module (_ravel or _ravel_d)"
#endif

namespace ravel {

// TemplateParameterReferenceNode.ThunkOffsets: all three entries.
struct ThunkOffsets {
    std::array<int64_t, 3> values;
};

} // namespace ravel

namespace pybind11 {
namespace detail {

// ThunkOffsets becomes a new list of three ints, as pybind11's caster for
// std::array makes it, with its signature text; but a list that cannot be
// allocated is reported as the node-array lists report it, where
// pybind11's py::list(3) would fail with the MemoryError still pending.
template <>
struct type_caster<ravel::ThunkOffsets> {
    static constexpr auto name = const_name("Annotated[List[") + make_caster<int64_t>::name
                                 + const_name("], FixedSize(3)]");

    // Conversion to Python only.
    bool load(handle, bool) { return false; }

    static handle cast(const ravel::ThunkOffsets &offsets, return_value_policy, handle) {
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(offsets.values.size()));
        if (list == nullptr) {
            raise_from(PyExc_RuntimeError, "Could not allocate list object!");
            throw error_already_set();
        }
        Py_ssize_t index = 0;
        for (int64_t value : offsets.values) {
            PyObject *item = PyLong_FromLongLong(value);
            if (item == nullptr) {
                // As pybind11's caster: no result, the error still set.
                Py_DECREF(list);
                return handle();
            }
            PyList_SET_ITEM(list, index++, item);
        }
        return list;
    }
};

} // namespace detail
} // namespace pybind11

namespace ravel {

std::string node_to_string(const ms::Node &node) { return guarded_to_string(node); }

namespace {

// The kind accessor, reached through a reference: pybind11 would adapt the
// member function itself to take `const Node *`, which it fills with null
// when the getter is called with None.
ms::NodeKind node_kind(const ms::Node &node) { return node.kind(); }

// The demangler sets only the first ThunkOffsetCount entries; the others are
// arena memory that nothing wrote, so they read as 0.
ThunkOffsets thunk_offsets(const ms::TemplateParameterReferenceNode &node) {
    ThunkOffsets offsets{};
    int count = node.ThunkOffsetCount;
    for (int i = 0; i < count && i < 3; ++i)
        offsets.values[static_cast<size_t>(i)] = node.ThunkOffsets[static_cast<size_t>(i)];
    return offsets;
}

} // namespace

void bind_module(py::module_ &m) {
    m.doc() = "Internal module to interface with llvm::ms_demangle";
    m.attr("__version__") = "0.0.1";

    bind_enums(m);

    auto node = harden(py::class_<ms::Node>(m, "Node"));
    node.def_property_readonly("kind", &node_kind).def("__str__", &node_to_string);

    auto qualified_name = harden(py::class_<ms::QualifiedNameNode, ms::Node>(m, "QualifiedNameNode"));
    auto identifier = harden(py::class_<ms::IdentifierNode, ms::Node>(m, "IdentifierNode"));
    auto symbol = harden(py::class_<ms::SymbolNode, ms::Node>(m, "SymbolNode"));
    auto variable_symbol =
        harden(py::class_<ms::VariableSymbolNode, ms::SymbolNode>(m, "VariableSymbolNode"));

    bind_type_nodes(m);
    bind_identifier_nodes(identifier, m);

    qualified_name.def_readonly("components", &ms::QualifiedNameNode::Components);

    using TPRN = ms::TemplateParameterReferenceNode;
    auto template_parameter_reference =
        harden(py::class_<TPRN, ms::Node>(m, "TemplateParameterReferenceNode"));
    template_parameter_reference.def_readonly("symbol", &TPRN::Symbol)
        .def_readonly("thunk_offset_count", &TPRN::ThunkOffsetCount)
        .def_property_readonly("ThunkOffsets", py::cpp_function(&thunk_offsets,
                                                                py::is_method(template_parameter_reference)))
        .def_readonly("affinity", &TPRN::Affinity)
        .def_readonly("is_member_pointer", &TPRN::IsMemberPointer);

    harden(py::class_<ms::IntegerLiteralNode, ms::Node>(m, "IntegerLiteralNode"))
        .def_readonly("value", &ms::IntegerLiteralNode::Value)
        .def_readonly("negative", &ms::IntegerLiteralNode::IsNegative);

    bind_symbol_nodes(symbol, variable_symbol, m);

    bind_demangler(m);
    plain_getters(m);
    guard_functions(m);
#ifndef RAVEL_NO_FAST_PATHS
    install_fast_paths(m);
#endif
    seal_classes(m);

    m.attr("__version__") = "\"0.0.1\"";
}

} // namespace ravel

// The entry point: the steps of PYBIND11_MODULE for this module, except that
// every failure returns no module and releases the module object. (The
// macro's module_::create_extension_module hands out a second reference to
// the new module, which only a successful import gives away, and it lets an
// exception from the shared state or the module creation escape into the
// interpreter.)
namespace {

PyModuleDef module_def;

// An exception from the binding library's set-up as the import's error.
PyObject *import_failed() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        if (PyErr_Occurred())
            py::raise_from(PyExc_ImportError, e.what());
        else
            PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

// After a failed body: the classes it registered stay registered, as
// pybind11's registry keeps naming them, and so stay alive when the module
// object goes (the module's own tables point at them too). A later import
// then fails registering Qualifiers, as it would with the module kept.
// Runs while an import fails, memory exhausted perhaps: a plain look-up,
// which neither allocates nor throws (get_type_info would fill its cache).
void keep_registered_classes(py::handle module) noexcept {
    const auto &registered = py::detail::get_internals().registered_types_py;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    PyObject *dict = PyModule_GetDict(module.ptr());
    while (PyDict_Next(dict, &pos, &key, &value))
        if (PyType_Check(value)
            && registered.find(reinterpret_cast<PyTypeObject *>(value)) != registered.end())
            Py_INCREF(value);
}

} // namespace

// PyInit_ followed by the module name (expanded first).
#define RAVEL_INIT_NAME_OF(name) PYBIND11_CONCAT(PyInit_, name)
#define RAVEL_INIT_NAME RAVEL_INIT_NAME_OF(RAVEL_MODULE_NAME)

extern "C" PYBIND11_EXPORT PyObject *RAVEL_INIT_NAME();

extern "C" PYBIND11_EXPORT PyObject *RAVEL_INIT_NAME() {
    PYBIND11_CHECK_PYTHON_VERSION
    // pybind11 keeps its shared state in the interpreter's dict, and cannot
    // report that dict failing to come up.
    if (PyInterpreterState_GetDict(PyInterpreterState_Get()) == nullptr) {
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        return nullptr;
    }
    py::detail::internals **internals = py::detail::get_internals_pp();
    bool had_internals = internals != nullptr && *internals != nullptr;
    try {
        py::detail::get_internals();
    } catch (...) {
        if (had_internals)
            return import_failed();
        // pybind11 publishes its shared state before it has made the types
        // in it, and a failure on the way leaves that half-made state for
        // the next import to use: forgotten, so that the next one makes it
        // anew.
        internals = py::detail::get_internals_pp();
        if (internals != nullptr)
            *internals = nullptr;
        try {
            throw;
        } catch (py::error_already_set &e) {
            e.restore();
            // Releasing the error it holds would need the shared state, and
            // trying to make it again would terminate the process: the
            // exception is kept.
            new std::exception_ptr(std::current_exception());
            return nullptr;
        } catch (...) {
            return import_failed();
        }
    }
    py::module_ m;
    try {
        m = py::module_::create_extension_module(PYBIND11_TOSTRING(RAVEL_MODULE_NAME), nullptr,
                                                 &module_def);
    } catch (...) {
        return import_failed();
    }
    // The reference that PyModule_Create returned: the importer's on success.
    py::object created = py::reinterpret_steal<py::object>(m.ptr());
    try {
        ravel::bind_module(m);
    } catch (py::error_already_set &e) {
        keep_registered_classes(m);
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception &e) {
        keep_registered_classes(m);
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
    return created.release().ptr();
}
