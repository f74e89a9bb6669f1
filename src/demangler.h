// The Demangler class's pieces that its fast path shares: the text that
// parse accepts, its caster, and parse itself.
#pragma once

#include "ravel.h"

#include <string_view>

namespace ravel {

// The text that parse hands to the demangler. `str` and `bytes` are read in
// place (both are immutable and kept alive by the Demangler); a `bytearray`
// can change or shrink later, so its bytes are copied into a `bytes` object
// that the Demangler keeps as well.
struct MangledText {
    std::string_view view;
    py::object copy;
};

// parse on `demangler`, held by the Python object `self`, after the text
// has been accepted and kept alive: keeps the bytearray copy, runs the
// demangler unless it has failed before, and gives the root only when the
// demangler has not failed.
ms::SymbolNode *parse_text(ms::Demangler &demangler, py::handle self, const MangledText &text);

} // namespace ravel

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ravel::MangledText> {
    PYBIND11_TYPE_CASTER(ravel::MangledText, const_name("str"));

    bool load(handle src, bool /*convert*/) { return load_text(src.ptr(), value); }

    // Also serves parse's fast path, which must accept exactly what this
    // caster accepts.
    static bool load_text(PyObject *obj, ravel::MangledText &value) {
        if (PyUnicode_Check(obj)) {
            Py_ssize_t size = 0;
            const char *data = PyUnicode_AsUTF8AndSize(obj, &size);
            if (data == nullptr) {
                // A lone surrogate has no UTF-8 form: refused like any other
                // argument that does not match.
                PyErr_Clear();
                return false;
            }
            value.view = std::string_view(data, static_cast<size_t>(size));
            return true;
        }
        if (PyBytes_Check(obj)) {
            value.view = std::string_view(PyBytes_AS_STRING(obj),
                                          static_cast<size_t>(PyBytes_GET_SIZE(obj)));
            return true;
        }
        if (PyByteArray_Check(obj)) {
            PyObject *copy = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(obj),
                                                       PyByteArray_GET_SIZE(obj));
            if (copy == nullptr)
                throw error_already_set();
            value.copy = reinterpret_steal<object>(copy);
            value.view = std::string_view(PyBytes_AS_STRING(copy),
                                          static_cast<size_t>(PyBytes_GET_SIZE(copy)));
            return true;
        }
        return false;
    }
};

} // namespace detail
} // namespace pybind11
