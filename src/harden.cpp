// What every class the module registers gets: refusing objects that wrap
// nothing, and checked allocation of its wrappers.
#include "ravel.h"

namespace ravel {

void refuse_uninitialised(const std::type_info &type) {
    py::detail::type_info *info = py::detail::get_type_info(type);
    if (info == nullptr)
        py::pybind11_fail("refuse_uninitialised: type is not registered");
    info->operator_new = [](size_t) -> void * {
        throw py::type_error("object was created with __new__ alone and wraps nothing");
    };
}

namespace {

// Wrappers made from C++ (a node read, a parse result) are allocated inside
// pybind11's cast, where a C++ exception unwinds cleanly to the dispatcher,
// which sets the MemoryError again.
PyObject *checked_alloc(PyTypeObject *type, Py_ssize_t items) {
    PyObject *self = PyType_GenericAlloc(type, items);
    if (self == nullptr)
        throw py::error_already_set();
    return self;
}

// Python's own calls of __new__ come from C, where no C++ exception may pass,
// so this does pybind11's allocation itself and reports failure the C way.
// It also serves Python subclasses, whose tp_alloc is the generic one.
PyObject *checked_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = nullptr;
    try {
        if (!prime_type_cache(type))
            return nullptr;
        self = type->tp_alloc(type, 0);
        if (self == nullptr)
            return nullptr;
        reinterpret_cast<py::detail::instance *>(self)->allocate_layout();
        return self;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // An object whose layout could not be set up cannot be deallocated by
    // pybind11; it is left alone rather than freed half-made.
    return nullptr;
}

} // namespace

void check_allocation(const std::type_info &type) {
    py::detail::type_info *info = py::detail::get_type_info(type);
    if (info == nullptr)
        py::pybind11_fail("check_allocation: type is not registered");
    PyTypeObject *cls = info->type;
    cls->tp_alloc = &checked_alloc;
    cls->tp_new = &checked_new;
    // Python refuses X.__new__(cls) when the `__new__` found belongs to a
    // class whose tp_new differs from cls's, so each class gets a `__new__`
    // of its own, made from the interpreter's own wrapper as it does for
    // every class that defines tp_new.
    py::object object_new = py::reinterpret_borrow<py::object>(
                                reinterpret_cast<PyObject *>(&PyBaseObject_Type))
                                .attr("__new__");
    if (!PyCFunction_Check(object_new.ptr()))
        py::pybind11_fail("check_allocation: object.__new__ is not a builtin");
    py::object wrapper = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(reinterpret_cast<PyCFunctionObject *>(object_new.ptr())->m_ml,
                          reinterpret_cast<PyObject *>(cls), nullptr));
    if (!wrapper || PyDict_SetItemString(cls->tp_dict, "__new__", wrapper.ptr()) != 0)
        throw py::error_already_set();
    PyType_Modified(cls);
}

} // namespace ravel
