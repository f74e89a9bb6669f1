// What every bound function gets so that a call fails cleanly, whatever it
// is given and however little memory is left: pybind11 has paths that, when
// an allocation fails, abort the debug build (pybind11_fail with the
// MemoryError still pending), let a C++ exception escape into the
// interpreter, or keep a half-made cache entry.
#include "ravel.h"

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace ravel {
namespace {

using Dispatcher = PyObject *(*)(PyObject *, PyObject *, PyObject *);
Dispatcher pybind11_dispatcher = nullptr;

// Reports the C++ exception being handled as pybind11's dispatcher does.
PyObject *raise_escaped_exception() {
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

// pybind11's dispatcher writes the "Invoked with" part of its TypeError for
// a call with keywords outside its own handlers: an allocation failing
// there would carry the exception into the interpreter, which terminates.
PyObject *guarded_dispatcher(PyObject *self, PyObject *args, PyObject *kwargs) {
    try {
        return pybind11_dispatcher(self, args, kwargs);
    } catch (...) {
        return raise_escaped_exception();
    }
}

// The first argument of every function is converted without implicit
// conversions. When an object of another bound class is given there,
// pybind11 would otherwise ask it for a foreign pointer through its
// _pybind11_conduit_v1_ method, building the request with py::bytes, which
// fails without reporting its MemoryError. The module registers no implicit
// conversions, and its own objects never answer such a request for a class
// they are not, so the outcome of every call stays the same.
void no_conversion_of_first_argument(py::detail::function_record *record) {
    for (; record != nullptr; record = record->next) {
        if (record->nargs == 0)
            continue;
        if (record->args.empty())
            // Unnamed and accepting None, as the argument was without a
            // record of its own.
            record->args.emplace_back(nullptr, nullptr, py::handle(), /*convert=*/false,
                                      /*none=*/true);
        else
            record->args[0].convert = false;
    }
}

void guard_function(PyObject *function) {
    if (PyInstanceMethod_Check(function))
        function = PyInstanceMethod_GET_FUNCTION(function);
    if (!PyCFunction_Check(function))
        return;
    PyObject *capsule = PyCFunction_GET_SELF(function);
    if (capsule == nullptr || !PyCapsule_CheckExact(capsule)
        || PyCapsule_GetName(capsule) != py::detail::get_function_record_capsule_name())
        return;
    auto *record = static_cast<py::detail::function_record *>(
        PyCapsule_GetPointer(capsule, py::detail::get_function_record_capsule_name()));
    if (record == nullptr)
        throw py::error_already_set();
    PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
    if (pybind11_dispatcher == nullptr)
        pybind11_dispatcher = reinterpret_cast<Dispatcher>(reinterpret_cast<void (*)()>(def->ml_meth));
    if (reinterpret_cast<Dispatcher>(reinterpret_cast<void (*)()>(def->ml_meth)) == pybind11_dispatcher)
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_dispatcher));
    no_conversion_of_first_argument(record);
}

void guard_class(PyTypeObject *cls) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(cls->tp_dict, &pos, &key, &value)) {
        if (PyType_Check(value)) {
            auto *nested = reinterpret_cast<PyTypeObject *>(value);
            // ThunkSignatureNode.ThisAdjustor
            if (nested != cls && py::detail::get_type_info(nested) != nullptr)
                guard_class(nested);
        } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
            // Properties and pybind11's static properties.
            for (const char *accessor : {"fget", "fset", "fdel"}) {
                py::object function =
                    py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, accessor));
                if (!function)
                    throw py::error_already_set();
                guard_function(function.ptr());
            }
        } else {
            guard_function(value);
        }
    }
}

// Drops the cache entry of a type that has gone, as pybind11's own
// callback does; `key` holds the type's address.
PyObject *drop_type_cache_entry(PyObject *key, PyObject *weakref) {
    auto *type = static_cast<PyTypeObject *>(PyCapsule_GetPointer(key, nullptr));
    if (type == nullptr)
        return nullptr;
    auto &internals = py::detail::get_internals();
    internals.registered_types_py.erase(type);
    auto &overrides = internals.inactive_override_cache;
    for (auto it = overrides.begin(); it != overrides.end();) {
        if (it->first == reinterpret_cast<PyObject *>(type))
            it = overrides.erase(it);
        else
            ++it;
    }
    // The weak reference was kept alive for this call.
    Py_DECREF(weakref);
    Py_RETURN_NONE;
}

PyMethodDef drop_type_cache_entry_def = {
    "drop_type_cache_entry", &drop_type_cache_entry, METH_O, nullptr};

} // namespace

bool prime_type_cache(PyTypeObject *type) {
    auto &cache = py::detail::get_internals().registered_types_py;
    if (cache.find(type) != cache.end())
        return true;
    PyObject *key = PyCapsule_New(type, nullptr, nullptr);
    if (key == nullptr)
        return false;
    PyObject *callback = PyCFunction_New(&drop_type_cache_entry_def, key);
    Py_DECREF(key);
    if (callback == nullptr)
        return false;
    PyObject *weakref = PyWeakref_NewRef(reinterpret_cast<PyObject *>(type), callback);
    Py_DECREF(callback);
    if (weakref == nullptr)
        return false;
    // The weak reference lives until its callback runs, as pybind11's does.
    auto entry = cache.try_emplace(type);
    py::detail::all_type_info_populate(type, entry.first->second);
    return true;
}

void guard_functions(py::module_ &m) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    PyObject *dict = PyModule_GetDict(m.ptr());
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (PyType_Check(value)
            && py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(value)) != nullptr)
            guard_class(reinterpret_cast<PyTypeObject *>(value));
        else
            guard_function(value);
    }
}

} // namespace ravel
