// What every bound function gets so that a call fails cleanly, whatever it
// is given and however little memory is left: pybind11 has paths that, when
// an allocation fails, abort the debug build (pybind11_fail with the
// MemoryError still pending), let a C++ exception escape into the
// interpreter, or keep a half-made cache entry.
#include "ravel.h"

#include <cstring>
#include <string>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

namespace ravel {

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

void append_missing_header_hint(std::string &message) {
    if (message.find("std::") != std::string::npos)
        message += "\n\n"
                   "Did you forget to `#include <pybind11/stl.h>`? Or <pybind11/complex.h>,\n"
                   "<pybind11/functional.h>, <pybind11/chrono.h>, etc. Some automatic\n"
                   "conversions are optional and require extra headers to be included\n"
                   "when compiling your pybind11 module.";
}

namespace {

using Dispatcher = PyObject *(*)(PyObject *, PyObject *, PyObject *);
Dispatcher pybind11_dispatcher = nullptr;


// pybind11's dispatcher, with an exception that escapes it reported as it
// reports those it catches.
PyObject *dispatch(PyObject *self, PyObject *args, PyObject *kwargs) {
    try {
        return pybind11_dispatcher(self, args, kwargs);
    } catch (...) {
        return raise_active_exception();
    }
}

// Whether pybind11 would take a keyword argument of `kwargs` for one of the
// named places that `given` positional arguments leave open; -1 with an
// error set when that could not be worked out.
int takes_keywords(const py::detail::function_record &record, Py_ssize_t given,
                   PyObject *kwargs) {
    // Places and positional arguments line up: a method's first place is
    // its self, a new-style constructor's its object.
    for (auto place = static_cast<size_t>(given);
         place < record.args.size() && place < record.nargs_pos; ++place) {
        const char *name = record.args[place].name;
        if (name == nullptr)
            continue;
        PyObject *key = PyUnicode_FromString(name);
        if (key == nullptr)
            return -1;
        int found = PyDict_Contains(kwargs, key);
        Py_DECREF(key);
        if (found != 0)
            return found;
    }
    return 0;
}

// The call's arguments with the keyword arguments in their places, as
// pybind11 binds them when every keyword fills one of the places after the
// positional ones; otherwise the positional ones alone, which pybind11
// refuses as it refuses the call itself (no function of the module has
// defaults). Null with an error set on failure.
PyObject *keywords_in_place(const py::detail::function_record &record, PyObject *args,
                            PyObject *kwargs) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    auto places = static_cast<Py_ssize_t>(record.nargs_pos);
    if (given >= places || given + PyDict_GET_SIZE(kwargs) != places)
        return Py_NewRef(args);
    PyObject *bound = PyTuple_New(places);
    if (bound == nullptr)
        return nullptr;
    for (Py_ssize_t i = 0; i < given; ++i)
        PyTuple_SET_ITEM(bound, i, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    for (Py_ssize_t i = given; i < places; ++i) {
        auto place = static_cast<size_t>(i);
        const char *name = place < record.args.size() ? record.args[place].name : nullptr;
        PyObject *key = name != nullptr ? PyUnicode_FromString(name) : nullptr;
        if (name != nullptr && key == nullptr) {
            Py_DECREF(bound);
            return nullptr;
        }
        PyObject *value = key != nullptr ? PyDict_GetItemWithError(kwargs, key) : nullptr;
        Py_XDECREF(key);
        if (value == nullptr) {
            Py_DECREF(bound);
            return PyErr_Occurred() ? nullptr : Py_NewRef(args);
        }
        PyTuple_SET_ITEM(bound, i, Py_NewRef(value));
    }
    return bound;
}

// repr(obj) as pybind11 writes it into a message.
void append_repr(std::string &text, PyObject *obj) {
    PyObject *repr = PyObject_Repr(obj);
    const char *utf8 = nullptr;
    Py_ssize_t size = 0;
    if (repr != nullptr)
        utf8 = PyUnicode_AsUTF8AndSize(repr, &size);
    if (utf8 != nullptr) {
        text.append(utf8, static_cast<size_t>(size));
    } else {
        PyErr_Clear();
        text += "<repr raised Error>";
    }
    Py_XDECREF(repr);
}

// After a refusal of the call made with `bound`: the refusal's TypeError
// with the "Invoked with" part that pybind11 writes for the call as it was
// made, with `args` and `kwargs`.
PyObject *refused_as_called(const py::detail::function_record &record, PyObject *args,
                            PyObject *kwargs) {
    PyObject *error = PyErr_GetRaisedException();
    std::string prefix = std::string(record.name) + "(): incompatible ";
    const char *message = nullptr;
    PyObject *text = nullptr;
    if (PyErr_GivenExceptionMatches(error, PyExc_TypeError)) {
        text = PyObject_Str(error);
        if (text != nullptr)
            message = PyUnicode_AsUTF8(text);
    }
    const char *invoked = message != nullptr && std::strncmp(message, prefix.c_str(), prefix.size()) == 0
                              ? std::strstr(message, "\nInvoked with: ")
                              : nullptr;
    if (invoked == nullptr) {
        // Not the refusal: an error of its own (MemoryError, say).
        Py_XDECREF(text);
        if (PyErr_Occurred()) {
            Py_DECREF(error);
            return nullptr;
        }
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    try {
        std::string msg(message, static_cast<size_t>(invoked - message));
        msg += "\nInvoked with: ";
        bool some_args = false;
        for (Py_ssize_t i = record.is_constructor ? 1 : 0; i < PyTuple_GET_SIZE(args); ++i) {
            if (some_args)
                msg += ", ";
            some_args = true;
            append_repr(msg, PyTuple_GET_ITEM(args, i));
        }
        if (some_args)
            msg += "; ";
        msg += "kwargs: ";
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        bool first = true;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!first)
                msg += ", ";
            first = false;
            const char *name = PyUnicode_AsUTF8(key);
            if (name == nullptr)
                throw py::error_already_set();
            msg += name;
            msg += "=";
            append_repr(msg, value);
        }
        append_missing_header_hint(msg);
        PyObject *rewritten = PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size()));
        PyObject *new_args = rewritten != nullptr ? PyTuple_Pack(1, rewritten) : nullptr;
        Py_XDECREF(rewritten);
        Py_DECREF(text);
        if (new_args == nullptr) {
            Py_DECREF(error);
            return nullptr;
        }
        // The same exception object: its cause, context and traceback stay.
        PyException_SetArgs(error, new_args);
        Py_DECREF(new_args);
        PyErr_SetRaisedException(error);
    } catch (...) {
        Py_XDECREF(text);
        Py_DECREF(error);
        return raise_active_exception();
    }
    return nullptr;
}

// pybind11's dispatcher writes the "Invoked with" part of its TypeError for
// a call with keywords outside its own handlers, so that an allocation
// failing there carries the exception into the interpreter, which
// terminates; and it takes a keyword argument from a copy of the keywords
// that it does not check, so that the copy failing to allocate dereferences
// null. Such calls are bound here, and their refusal told as pybind11 tells
// it.
PyObject *guarded_dispatcher(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0)
        return dispatch(self, args, kwargs);
    auto *record = static_cast<const py::detail::function_record *>(
        PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
    if (record == nullptr)
        return nullptr;
    if (record->next != nullptr || record->has_args || record->has_kwargs)
        return dispatch(self, args, kwargs);
    int takes = takes_keywords(*record, PyTuple_GET_SIZE(args), kwargs);
    if (takes < 0)
        return nullptr;
    if (takes == 0)
        return dispatch(self, args, kwargs);
    PyObject *bound = keywords_in_place(*record, args, kwargs);
    if (bound == nullptr)
        return nullptr;
    PyObject *result = dispatch(self, bound, nullptr);
    Py_DECREF(bound);
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError))
        return result;
    return refused_as_called(*record, args, kwargs);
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
        // Nested classes are guarded on their own.
        if (PyType_Check(value))
            continue;
        if (PyObject_TypeCheck(value, &PyProperty_Type)) {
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

void guard_functions(py::module_ &m) { for_each_class(m, &guard_class); }

} // namespace ravel
