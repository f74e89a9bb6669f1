// Shared declarations of the binding: the binder functions, the helpers that
// every family uses, and NodeArrayNodeCaster, which turns node arrays into
// Python lists.
#pragma once

#include <pybind11/pybind11.h>

#include <llvm/Demangle/MicrosoftDemangle.h>
#include <llvm/Demangle/MicrosoftDemangleNodes.h>

#include <string>

namespace py = pybind11;
namespace ms = llvm::ms_demangle;

namespace ravel {

void bind_enums(py::module_ &m);
void bind_type_nodes(py::module_ &m);
void bind_identifier_nodes(py::class_<ms::IdentifierNode, ms::Node> &identifier,
                           py::module_ &m);
void bind_symbol_nodes(py::class_<ms::SymbolNode, ms::Node> &symbol,
                       py::class_<ms::VariableSymbolNode, ms::SymbolNode> &variable_symbol,
                       py::module_ &m);
void bind_demangler(py::module_ &m);

// The shorter ways into Demangler(), parse, str() and the property getters
// (src/fast_paths.cpp), installed on the finished classes.
void install_fast_paths(py::module_ &m);

std::string node_to_string(const ms::Node &node);

// Every bound function of the module's classes fails cleanly under
// exhausted memory (src/fail_safe.cpp); installed on the finished classes.
void guard_functions(py::module_ &m);

// Fills pybind11's cache of the registered bases of a Python class derived
// from a bound one, as its first object would, but leaving no entry behind
// when that fails; false with a Python error set.
bool prime_type_cache(PyTypeObject *type);

// An object made with a class's __new__ alone has no C++ value, and pybind11
// would silently hand the first method called on it fresh uninitialised
// storage. Every class the module registers refuses that with TypeError.
void refuse_uninitialised(const std::type_info &type);

// pybind11 does not check the allocation of a new wrapper object: under
// exhausted memory it would write through a null pointer. Every class the
// module registers turns that failure into MemoryError instead.
void check_allocation(const std::type_info &type);

// Objects refer to each other through pybind11's keep-alive ties, which live
// in a table of pybind11's own: the cycle collector cannot see them, and
// releasing a wrapper releases the object it was read from inside its own
// deallocation, one C frame per level. Every class the module registers
// takes part in garbage collection, its traversal visiting its ties, and
// releases ties without recursion. Set before the class has any instance and
// before subclasses are registered, which inherit it.
void manage_ties(const std::type_info &type);

// What every class the module registers deallocates with: `dealloc`
// (wrapper_clear: pybind11's pybind11_object_dealloc, or the fast paths'
// shorter equivalent) with the wrapper's ties taken out of pybind11's table
// first and released afterwards, by the outermost release in the process.
// Python subclasses reach it through subtype_dealloc.
void release_wrapper_with(PyObject *self, destructor dealloc, int depth);
extern destructor wrapper_clear;
// A wrapper of a C++ object it does not own never uses its holder's place:
// its first tie (the object it was read from) is kept there, one reference
// with no allocation, rather than in pybind11's table of ties, which holds
// every later one. Null where that place is not free.
inline PyObject **first_tie_slot(PyObject *self) {
    static_assert(py::detail::instance_simple_holder_in_ptrs() >= 1, "a holder's place");
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    // A value of its own may live there instead (a NodeKind read).
    if (!inst->simple_layout || inst->owned || inst->simple_holder_constructed
        || inst->simple_value_holder[0] == &inst->simple_value_holder[1])
        return nullptr;
    return reinterpret_cast<PyObject **>(&inst->simple_value_holder[1]);
}

// Whether `dealloc` is one of the module's deallocations.
bool is_release(destructor dealloc);

// What pybind11's dispatcher adds to a refusal or conversion message that
// names a std:: type.
void append_missing_header_hint(std::string &message);

// Reports the C++ exception being handled as pybind11's dispatcher does,
// and returns null: for the module's own ways into a call.
PyObject *raise_active_exception();

// Calls visit(cls) for every class the module registered: those in its
// namespace and those nested in them (ThunkSignatureNode.ThisAdjustor).
template <typename Visit>
void for_each_class(PyObject *dict, PyTypeObject *outer, Visit &&visit) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyType_Check(value))
            continue;
        auto *cls = reinterpret_cast<PyTypeObject *>(value);
        py::detail::type_info *info = py::detail::get_type_info(cls);
        if (info == nullptr || info->type != cls || cls == outer)
            continue;
        visit(cls);
        for_each_class(cls->tp_dict, cls, visit);
    }
}
template <typename Visit>
void for_each_class(py::module_ &m, Visit &&visit) {
    for_each_class(PyModule_GetDict(m.ptr()), nullptr, visit);
}

template <typename Class>
Class harden(Class &&cls) {
    refuse_uninitialised(typeid(typename std::decay_t<Class>::type));
    check_allocation(typeid(typename std::decay_t<Class>::type));
    manage_ties(typeid(typename std::decay_t<Class>::type));
    return std::forward<Class>(cls);
}

// pybind11 hands a property the getter of a method wrapped in an
// instancemethod, which the property calls through an argument tuple and a
// second call, and which binds nothing: the property passes the object
// itself. Every property of the module's classes gets the function itself,
// in a property made as pybind11 makes it. Called once the classes are
// complete and before the fast paths are installed on those functions.
void plain_getters(py::module_ &m);

// Every class the module registers becomes immutable, so that no object's
// class can be changed into another of them (which would read one C++ type as
// another) and no class attribute can be replaced; between Python subclasses,
// an object's class changes only to one with the same bound bases. Called once, as the last
// step that touches the classes: pybind11 sets class attributes while it
// registers, which an immutable class refuses.
void seal_classes(py::module_ &m);

} // namespace ravel

namespace pybind11 {
namespace detail {

// Node arrays never become Python objects of their own: each read of a
// node-array member gives a new list of node objects (None for a null array).
template <>
struct type_caster<ms::NodeArrayNode> {
    static constexpr auto name = const_name("list[") + make_caster<ms::Node>::name + const_name("]");

    // Conversion to Python only.
    bool load(handle, bool) { return false; }

    static handle cast_node_array_ptr(const ms::NodeArrayNode *array, return_value_policy policy,
                                      handle parent) {
        if (array == nullptr)
            return none().release();
        return cast_node_array(*array, policy, parent);
    }

    // The policy given is ignored: elements always refer into the arena and
    // keep the object the list was read from alive; nothing is owned or freed.
    static handle cast_node_array(ms::NodeArrayNode array, return_value_policy /*policy*/,
                                  handle parent) {
        auto count = static_cast<Py_ssize_t>(array.Count);
        PyObject *list = PyList_New(count);
        if (list == nullptr) {
            // py::list(n) would call pybind11_fail with the MemoryError still
            // pending, which the debug build asserts against.
            raise_from(PyExc_RuntimeError, "Could not allocate list object!");
            throw error_already_set();
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            handle item;
            try {
                item = type_caster_base<ms::Node>::cast(array.Nodes[i],
                                                        return_value_policy::reference_internal,
                                                        parent);
            } catch (...) {
                Py_DECREF(list);
                throw;
            }
            if (!item) {
                Py_DECREF(list);
                return handle();
            }
            PyList_SET_ITEM(list, i, item.ptr());
        }
        return list;
    }

    static handle cast(const ms::NodeArrayNode *array, return_value_policy policy, handle parent) {
        return cast_node_array_ptr(array, policy, parent);
    }
    static handle cast(const ms::NodeArrayNode &array, return_value_policy policy, handle parent) {
        return cast_node_array(array, policy, parent);
    }
};

} // namespace detail
} // namespace pybind11
