// Shorter ways into the calls every demangled name makes: Demangler(),
// parse, str() and the property getters. pybind11's generic dispatch
// (argument tuple, overload loop, argument vectors, loader frame) costs
// about as much as the demangler's own work on a typical name. Each fast
// path handles the well-formed call shape and does exactly what the binding
// would do for it (same casters, same keep-alive ties, same policy, same
// exception translation); every other call goes through pybind11 unchanged,
// so its errors and messages stay pybind11's.
#include "demangler.h"
#include "guard.h"
#include "ravel.h"

#include <array>
#include <string>

namespace ravel {
namespace {

py::detail::type_info *demangler_type = nullptr;
initproc generic_init = nullptr;
reprfunc generic_str = nullptr;

// Reports the C++ exception being handled as pybind11's dispatcher does.
PyObject *raise_active_exception() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind &) {
        throw;
#endif
    } catch (...) {
        if (py::detail::apply_exception_translators(
                py::detail::get_local_internals().registered_exception_translators))
            return nullptr;
        if (py::detail::apply_exception_translators(
                py::detail::get_internals().registered_exception_translators))
            return nullptr;
        PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
    }
    return nullptr;
}

// The pybind11 function record behind a bound function, or null with an
// error set.
const py::detail::function_record *record_of(PyObject *function) {
    return static_cast<const py::detail::function_record *>(PyCapsule_GetPointer(
        PyCFunction_GET_SELF(function), py::detail::get_function_record_capsule_name()));
}

// The dispatcher's report of a result that its caster could not convert.
PyObject *raise_unconvertible_result(const py::detail::function_record *record) {
    try {
        std::string message = "Unable to convert function return value to a Python type! "
                              "The signature was\n\t";
        message += record->signature;
        if (message.find("std::") != std::string::npos)
            message += "\n\n"
                       "Did you forget to `#include <pybind11/stl.h>`? Or <pybind11/complex.h>,\n"
                       "<pybind11/functional.h>, <pybind11/chrono.h>, etc. Some automatic\n"
                       "conversions are optional and require extra headers to be included\n"
                       "when compiling your pybind11 module.";
        if (PyErr_Occurred())
            py::raise_from(PyExc_TypeError, message.c_str());
        else
            PyErr_SetString(PyExc_TypeError, message.c_str());
    } catch (...) {
        return raise_active_exception();
    }
    return nullptr;
}

// The call as Python would make it without a vectorcall: through tp_call,
// which reaches pybind11's dispatcher.
PyObject *call_generic(PyObject *callable, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    py::tuple positional = py::reinterpret_steal<py::tuple>(PyTuple_New(nargs));
    if (!positional)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
    py::object keywords;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        keywords = py::reinterpret_steal<py::object>(PyDict_New());
        if (!keywords)
            return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(keywords.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0)
                return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        return nullptr;
    PyObject *result = Py_TYPE(callable)->tp_call(callable, positional.ptr(), keywords.ptr());
    Py_LeaveRecursiveCall();
    return result;
}

// The result of parse, converted as make_caster<SymbolNode *> converts it
// with return_value_policy::reference. pybind11 finds the class registered
// for the root's dynamic class by hashing that class's name, in the
// module-local and then the global registry; a root is one of a few
// classes, so those found are remembered by identity.
struct RootClass {
    const std::type_info *cpp;
    const py::detail::type_info *registered;
};
std::array<RootClass, 8> root_classes{};
size_t root_class_count = 0;

py::handle cast_root(ms::SymbolNode *root, py::handle parent) {
    if (root != nullptr) {
        const std::type_info &dynamic = typeid(*root);
        const py::detail::type_info *registered = nullptr;
        for (size_t i = 0; i < root_class_count; ++i)
            if (root_classes[i].cpp == &dynamic) {
                registered = root_classes[i].registered;
                break;
            }
        if (registered == nullptr && !py::detail::same_type(dynamic, typeid(ms::SymbolNode))) {
            registered = py::detail::get_type_info(dynamic);
            if (registered != nullptr && root_class_count < root_classes.size())
                root_classes[root_class_count++] = {&dynamic, registered};
        }
        if (registered != nullptr)
            return py::detail::type_caster_generic::cast(dynamic_cast<const void *>(root),
                                                         py::return_value_policy::reference,
                                                         parent, registered, nullptr, nullptr);
    }
    return py::detail::make_caster<ms::SymbolNode *>::cast(root, py::return_value_policy::reference,
                                                           parent);
}

// Demangler.parse(text): self an initialised Demangler, one positional text.
PyObject *parse_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 2 || kwnames != nullptr
        || Py_TYPE(args[0]) != demangler_type->type)
        return call_generic(callable, args, nargsf, kwnames);
    auto *inst = reinterpret_cast<py::detail::instance *>(args[0]);
    void *value = inst->get_value_and_holder(demangler_type, false).value_ptr();
    if (value == nullptr)
        return call_generic(callable, args, nargsf, kwnames);
    try {
        MangledText text;
        if (!py::detail::make_caster<MangledText>::load_text(args[1], text))
            return call_generic(callable, args, nargsf, kwnames);
        // py::keep_alive<1, 2>: self is a registered instance, the text is
        // not None.
        py::detail::add_patient(args[0], args[1]);
        ms::SymbolNode *root = parse_text(*static_cast<ms::Demangler *>(value), args[0], text);
        py::handle result = cast_root(root, args[0]);
        if (!result) {
            const py::detail::function_record *record = record_of(callable);
            return record != nullptr ? raise_unconvertible_result(record) : nullptr;
        }
        // py::keep_alive<0, 1>: a None result keeps nothing.
        if (!result.is_none())
            py::detail::add_patient(result.ptr(), args[0]);
        return result.ptr();
    } catch (...) {
        return raise_active_exception();
    }
}

// Demangler(): what py::init<>() and the dispatcher do for a constructor.
int demangler_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (Py_TYPE(self) != demangler_type->type || PyTuple_GET_SIZE(args) != 0
        || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0))
        return generic_init(self, args, kwargs);
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    py::detail::value_and_holder v_h = inst->get_value_and_holder(demangler_type, false);
    // A second __init__ on a constructed object does nothing.
    if (v_h.instance_registered())
        return 0;
    try {
        // As the dispatcher does: a value allocated before (never by this
        // module, which refuses lazy allocation) would be released first.
        if (v_h.value_ptr() != nullptr)
            v_h.type->dealloc(v_h);
        v_h.value_ptr() = new ms::Demangler();
        // class_<Demangler>::init_instance, without looking up the type
        // that it is handed already.
        using Holder = py::class_<ms::Demangler>::holder_type;
        static_assert(std::is_same<Holder, std::unique_ptr<ms::Demangler>>::value,
                      "Demangler's holder is the default one");
        py::detail::register_instance(inst, v_h.value_ptr(), v_h.type);
        v_h.set_instance_registered();
        if (inst->owned) {
            new (std::addressof(v_h.holder<Holder>())) Holder(v_h.value_ptr<ms::Demangler>());
            v_h.set_holder_constructed();
        }
        return 0;
    } catch (...) {
        raise_active_exception();
        return -1;
    }
}

// str(node): Node.__str__, its text decoded as strict UTF-8.
PyObject *node_str(PyObject *self) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    // Node classes derive from Node alone, so the stored pointer is a Node's;
    // anything else (an object made by __new__ alone, a Python class deriving
    // from two bound classes) takes the generic way.
    void *value = inst->simple_layout ? inst->simple_value_holder[0] : nullptr;
    if (value == nullptr)
        return generic_str(self);
    try {
        std::string text = guarded_to_string(*static_cast<const ms::Node *>(value));
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    } catch (...) {
        return raise_active_exception();
    }
}

// Property getters: a getter is one bound function of `self` alone. This
// runs its pybind11 implementation (argument caster, member read, result
// caster with the property's policy and ties) directly, without the
// dispatcher's tuple and overload resolution. Anything the implementation
// refuses goes through the dispatcher, which reports it.
PyObject *getter_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr)
        return call_generic(callable, args, nargsf, kwnames);
    const py::detail::function_record *record = record_of(callable);
    if (record == nullptr)
        return nullptr;
    const py::detail::argument_record *self_record =
        record->args.empty() ? nullptr : &record->args[0];
    if (self_record != nullptr && !self_record->none && args[0] == Py_None)
        return call_generic(callable, args, nargsf, kwnames);
    py::handle result;
    try {
        py::detail::function_call call(*record, args[0]);
        call.args.push_back(args[0]);
        call.args_convert.push_back(self_record != nullptr ? self_record->convert : true);
        try {
            py::detail::loader_life_support guard{};
            result = record->impl(call);
        } catch (py::reference_cast_error &) {
            result = PYBIND11_TRY_NEXT_OVERLOAD;
        }
    } catch (...) {
        return raise_active_exception();
    }
    if (result.ptr() == PYBIND11_TRY_NEXT_OVERLOAD)
        return call_generic(callable, args, nargsf, kwnames);
    if (!result)
        return raise_unconvertible_result(record);
    return result.ptr();
}

// The single-overload pybind11 function of `self` alone behind a getter, or
// null.
PyCFunctionObject *plain_getter(PyObject *fget) {
    PyObject *function = fget;
    if (PyInstanceMethod_Check(function))
        function = PyInstanceMethod_GET_FUNCTION(function);
    if (!PyCFunction_Check(function))
        return nullptr;
    PyObject *capsule = PyCFunction_GET_SELF(function);
    if (capsule == nullptr || !PyCapsule_CheckExact(capsule)
        || PyCapsule_GetName(capsule) != py::detail::get_function_record_capsule_name())
        return nullptr;
    auto *record = static_cast<const py::detail::function_record *>(
        PyCapsule_GetPointer(capsule, py::detail::get_function_record_capsule_name()));
    if (record == nullptr || record->next != nullptr || record->nargs != 1 || record->has_args
        || record->has_kwargs || record->is_constructor || record->is_new_style_constructor
        || record->is_operator)
        return nullptr;
    return reinterpret_cast<PyCFunctionObject *>(function);
}

// Gives every property getter of `cls` and of the classes nested in it the
// shorter way in.
void speed_up_getters(PyTypeObject *cls) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(cls->tp_dict, &pos, &key, &value)) {
        if (PyObject_TypeCheck(value, &PyProperty_Type)) {
            py::object fget = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, "fget"));
            if (!fget)
                throw py::error_already_set();
            if (PyCFunctionObject *function = plain_getter(fget.ptr()))
                function->vectorcall = &getter_vectorcall;
        } else if (PyType_Check(value) && py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(value))
                   && reinterpret_cast<PyTypeObject *>(value) != cls) {
            // ThunkSignatureNode.ThisAdjustor
            speed_up_getters(reinterpret_cast<PyTypeObject *>(value));
        }
    }
}

void speed_up_all_getters(py::module_ &m) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    PyObject *dict = PyModule_GetDict(m.ptr());
    while (PyDict_Next(dict, &pos, &key, &value))
        if (PyType_Check(value) && py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(value)))
            speed_up_getters(reinterpret_cast<PyTypeObject *>(value));
}

// Gives Node and every node class, which inherited Node's slot when they
// were registered, node_str. Python subclasses made later inherit it in turn.
void speed_up_str(py::module_ &m) {
    auto *node = reinterpret_cast<PyTypeObject *>(m.attr("Node").ptr());
    generic_str = node->tp_str;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    PyObject *dict = PyModule_GetDict(m.ptr());
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyType_Check(value))
            continue;
        auto *cls = reinterpret_cast<PyTypeObject *>(value);
        if (PyType_IsSubtype(cls, node) && cls->tp_str == generic_str)
            cls->tp_str = &node_str;
    }
}

void speed_up_demangler(py::module_ &m) {
    demangler_type = py::detail::get_type_info(typeid(ms::Demangler));
    py::object demangler = m.attr("Demangler");
    auto *type = reinterpret_cast<PyTypeObject *>(demangler.ptr());
    generic_init = type->tp_init;
    type->tp_init = &demangler_init;
    py::object method = demangler.attr("parse");
    PyObject *function =
        PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr()) : nullptr;
    if (function == nullptr || !PyCFunction_Check(function))
        py::pybind11_fail("speed_up_demangler: parse is not a bound C++ method");
    reinterpret_cast<PyCFunctionObject *>(function)->vectorcall = &parse_vectorcall;
}

} // namespace

void install_fast_paths(py::module_ &m) {
    speed_up_str(m);
    speed_up_demangler(m);
    speed_up_all_getters(m);
}

} // namespace ravel
