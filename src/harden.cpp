// What every class the module registers gets: refusing objects that wrap
// nothing, checked allocation of its wrappers, ties the cycle collector sees
// and releases without recursion, and immutability.
#include "ravel.h"

#include <vector>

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

namespace {

// Ties waiting to be released, last pushed first out. Most releases leave a
// few; they stay in place, and only a wide tree spills onto the heap.
class TieStack {
public:
    // Pushes `ties` so that they come off in their own order, as pybind11
    // releases them. Whatever cannot be pushed is released at once.
    void push(const std::vector<PyObject *> &ties) {
        size_t i = ties.size();
        try {
            for (; i > 0; --i) {
                if (count_ < kInline)
                    inline_[count_++] = ties[i - 1];
                else
                    spill_.push_back(ties[i - 1]);
            }
        } catch (...) {
            for (; i > 0; --i)
                Py_DECREF(ties[i - 1]);
        }
    }

    // Releases everything pushed, and everything those releases push.
    void drain() {
        for (;;) {
            PyObject *tie;
            if (!spill_.empty()) {
                tie = spill_.back();
                spill_.pop_back();
            } else if (count_ > 0) {
                tie = inline_[--count_];
            } else {
                return;
            }
            Py_DECREF(tie);
        }
    }

private:
    static constexpr size_t kInline = 32;
    PyObject *inline_[kInline];
    size_t count_ = 0;
    std::vector<PyObject *> spill_;
};

// The stack of the release running on this thread outside any other
// release, or null. A release inside that one leaves its ties there instead
// of releasing them itself, so a chain of any length is released by one
// loop, at constant C stack depth.
thread_local TieStack *ties_to_release = nullptr;

// tp_dealloc: pybind11's, with the ties taken out of its table first and
// released afterwards, by the outermost release on this thread. Python
// subclasses reach it through subtype_dealloc.
void release_wrapper(PyObject *self) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    std::vector<PyObject *> ties;
    if (inst->has_patients) {
        auto &table = py::detail::get_internals().patients;
        auto pos = table.find(self);
        if (pos != table.end()) {
            ties = std::move(pos->second);
            table.erase(pos);
        }
        inst->has_patients = false;
    }
    py::detail::pybind11_object_dealloc(self);
    if (ties.empty())
        return;
    TieStack *&pending = ties_to_release;
    if (pending != nullptr) {
        pending->push(ties);
        return;
    }
    TieStack stack;
    pending = &stack;
    for (PyObject *tie : ties) {
        Py_DECREF(tie);
        stack.drain();
    }
    pending = nullptr;
}

// tp_traverse: a wrapper's references are its ties (each one reference it
// holds) and, for a heap type, its class.
int traverse_ties(PyObject *self, visitproc visit, void *arg) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    if (inst->has_patients) {
        auto &table = py::detail::get_internals().patients;
        auto pos = table.find(self);
        if (pos != table.end())
            for (PyObject *tie : pos->second)
                Py_VISIT(tie);
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

} // namespace

void manage_ties(const std::type_info &type) {
    py::detail::type_info *info = py::detail::get_type_info(type);
    if (info == nullptr)
        py::pybind11_fail("manage_ties: type is not registered");
    PyTypeObject *cls = info->type;
    cls->tp_flags |= Py_TPFLAGS_HAVE_GC;
    cls->tp_traverse = &traverse_ties;
    // No tp_clear: the collector never drops a tie. Dropping one could let a
    // node outlive its Demangler (an object resurrected by a finalizer or a
    // weakref callback after the clear would read a freed arena). Nothing is
    // lost: ties only lead from a node to the object it was read from and
    // from a Demangler to its texts, so every cycle through ties also passes
    // through an ordinary reference (an instance __dict__ or __slots__ of a
    // Python subclass or of a str subclass, a list...) whose owner's
    // tp_clear breaks it.
    cls->tp_clear = nullptr;
    cls->tp_free = PyObject_GC_Del;
    cls->tp_dealloc = &release_wrapper;
    PyType_Modified(cls);
}

namespace {

void seal(PyTypeObject *cls, PyTypeObject *root_base, PyObject *layout_mark) {
    if (cls->tp_dealloc != &release_wrapper)
        py::pybind11_fail(std::string("seal_classes: ") + cls->tp_name + " was not hardened");
    // CPython lets __class__ move an object between two Python subclasses
    // whose nearest bases of their own layout are siblings with the same
    // slots. The module's root classes (Node, Demangler, the record and each
    // enumeration) all sit directly on pybind11's base with one layout; a
    // slot list of their own tells CPython apart what holds different C++
    // types. It adds no storage: it is only compared.
    if (cls->tp_base == root_base) {
        auto *heap = reinterpret_cast<PyHeapTypeObject *>(cls);
        Py_XSETREF(heap->ht_slots, Py_NewRef(layout_mark));
    }
    cls->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(cls);
}

// The module's classes in `dict`, and the classes nested in them.
void seal_all(PyObject *dict, PyTypeObject *outer, PyTypeObject *root_base, PyObject *layout_mark) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyType_Check(value))
            continue;
        auto *cls = reinterpret_cast<PyTypeObject *>(value);
        if (cls == outer || py::detail::get_type_info(cls) == nullptr)
            continue;
        seal_all(cls->tp_dict, cls, root_base, layout_mark);
        seal(cls, root_base, layout_mark);
    }
}

} // namespace

void seal_classes(py::module_ &m) {
    auto *root_base = reinterpret_cast<PyTypeObject *>(py::detail::get_internals().instance_base);
    py::tuple layout_mark = py::make_tuple(py::str("ravel layout"));
    seal_all(PyModule_GetDict(m.ptr()), nullptr, root_base, layout_mark.ptr());
}

} // namespace ravel
