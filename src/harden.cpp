// What every class the module registers gets: refusing objects that wrap
// nothing, checked allocation of its wrappers, ties the cycle collector sees
// and releases without recursion, and immutability.
#include "ravel.h"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>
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

namespace {

// Ties waiting to be released, last pushed first out, while one release
// (the outermost) releases them in a loop. A release inside that one leaves
// its ties here instead of releasing them itself, so a chain of any length is
// released at constant C stack depth. One for the process rather than one
// per thread: every release runs with the interpreter's lock held, and a
// release made by another thread, or on another C stack of this one
// (greenlets), while the loop waits in Python code is left to the loop as
// well. Not on the outermost frame's stack, which such a switch could leave;
// not a thread-local, whose storage a module loaded with dlopen gets from
// malloc on first access, aborting the process when that fails. The spill is
// freed after each loop.
struct PendingTies {
    bool draining;
    size_t count;
    PyObject *inline_ties[32];
    PyObject **spill;
    size_t spill_count;
    size_t spill_capacity;
};
PendingTies pending_ties;

bool push_tie(PendingTies &pending, PyObject *tie) {
    if (pending.count < sizeof pending.inline_ties / sizeof pending.inline_ties[0]) {
        pending.inline_ties[pending.count++] = tie;
        return true;
    }
    if (pending.spill_count == pending.spill_capacity) {
        size_t capacity = pending.spill_capacity != 0 ? 2 * pending.spill_capacity : 256;
        void *grown = std::realloc(pending.spill, capacity * sizeof(PyObject *));
        if (grown == nullptr)
            return false;
        pending.spill = static_cast<PyObject **>(grown);
        pending.spill_capacity = capacity;
    }
    pending.spill[pending.spill_count++] = tie;
    return true;
}

// Pushes `ties` so that they come off in their own order, as pybind11
// releases them. Whatever cannot be pushed is released at once.
void push_ties(PendingTies &pending, const std::vector<PyObject *> &ties) {
    for (size_t i = ties.size(); i > 0; --i)
        if (!push_tie(pending, ties[i - 1]))
            Py_DECREF(ties[i - 1]);
}

// Releases everything pushed, and everything those releases push.
void drain_ties(PendingTies &pending) {
    for (;;) {
        PyObject *tie;
        if (pending.spill_count > 0)
            tie = pending.spill[--pending.spill_count];
        else if (pending.count > 0)
            tie = pending.inline_ties[--pending.count];
        else
            break;
        Py_DECREF(tie);
    }
    std::free(pending.spill);
    pending.spill = nullptr;
    pending.spill_capacity = 0;
}

} // namespace

// Out of line, so that the deallocation of each depth stays a function of its
// own, which identical code folding could otherwise merge.
[[gnu::noinline]] void release_wrapper_with(PyObject *self, destructor dealloc, int) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    PyObject *first = nullptr;
    if (PyObject **slot = first_tie_slot(self)) {
        first = *slot;
        *slot = nullptr;
    }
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
    dealloc(self);
    if (ties.empty()) {
        if (first == nullptr)
            return;
        // The usual case, a node whose parent is referenced elsewhere too:
        // the release frees nothing further.
        if (Py_REFCNT(first) > 1) {
            Py_DECREF(first);
            return;
        }
    }
    PendingTies &pending = pending_ties;
    push_ties(pending, ties);
    // The first tie comes off first, as it would from the table.
    if (first != nullptr && !push_tie(pending, first))
        Py_DECREF(first);
    if (pending.draining)
        return;
    pending.draining = true;
    drain_ties(pending);
    pending.draining = false;
}

destructor wrapper_clear = &py::detail::pybind11_object_dealloc;

namespace {

// CPython lets an object change class between two classes whose nearest
// bases that deallocate differently from their own base are the same or
// compatible siblings. Each registered class deallocates through a function
// of its own depth, so that such a base is always the nearest bound class:
// between two bound classes CPython then compares the slot marks that
// seal_classes gives every class, and refuses.
template <int Depth>
void release_at_depth(PyObject *self) {
    release_wrapper_with(self, wrapper_clear, Depth);
}

template <int... Depth>
constexpr std::array<destructor, sizeof...(Depth)> releases_by_depth(
    std::integer_sequence<int, Depth...>) {
    return {&release_at_depth<Depth>...};
}

constexpr auto releases = releases_by_depth(std::make_integer_sequence<int, 8>());

// The index in `releases` of `dealloc`, or -1.
int release_depth(destructor dealloc) {
    for (size_t i = 0; i < releases.size(); ++i)
        if (releases[i] == dealloc)
            return static_cast<int>(i);
    return -1;
}

} // namespace

bool is_release(destructor dealloc) { return release_depth(dealloc) >= 0; }

namespace {

// tp_traverse: a wrapper's references are its ties (each one reference it
// holds) and, for a heap type, its class.
int traverse_ties(PyObject *self, visitproc visit, void *arg) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    if (PyObject **slot = first_tie_slot(self))
        Py_VISIT(*slot);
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
    // Bases are registered before the classes derived from them.
    int base_depth = cls->tp_base != nullptr ? release_depth(cls->tp_base->tp_dealloc) : -1;
    cls->tp_dealloc = releases[static_cast<size_t>(base_depth + 1) % releases.size()];
    PyType_Modified(cls);
}

namespace {

// object's own `__class__` descriptor: the class change itself, with all of
// CPython's checks, once pybind11's layouts are known to agree.
PyObject *object_class = nullptr;
PyTypeObject *instance_base = nullptr;

PyObject *get_class(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(self)));
}

// pybind11 lays an object out by the list of bound C++ types of its class
// (one value slot inline for one type, a separate block sized and indexed by
// the list for several) and reads it by the list of the class it has now.
// CPython compares only its own layout, so between two Python subclasses it
// lets an object made as a subclass of Node become one of Node and
// Demangler, or one of PrimitiveTypeNode become one of PointerTypeNode,
// which would then read outside its block or read one C++ type as another.
// Where either class is immutable, or the new one is not pybind11's,
// CPython refuses anyway, with its own message.
int set_class(PyObject *self, PyObject *value, void *) {
    PyTypeObject *oldto = Py_TYPE(self);
    if (value != nullptr && PyType_Check(value)) {
        auto *newto = reinterpret_cast<PyTypeObject *>(value);
        if (!PyType_HasFeature(oldto, Py_TPFLAGS_IMMUTABLETYPE) &&
            !PyType_HasFeature(newto, Py_TPFLAGS_IMMUTABLETYPE) &&
            PyType_IsSubtype(newto, instance_base)) {
            bool same;
            try {
                // The new class may have had no object yet; its cache entry
                // is made so that a failure leaves none behind.
                if (!prime_type_cache(oldto) || !prime_type_cache(newto))
                    return -1;
                same = py::detail::all_type_info(oldto) == py::detail::all_type_info(newto);
            } catch (...) {
                raise_active_exception();
                return -1;
            }
            if (!same) {
                // An audit hook sees the attempt, as it does every other.
                if (PySys_Audit("object.__setattr__", "OsO", self, "__class__", value) < 0)
                    return -1;
                PyErr_Format(PyExc_TypeError,
                             "__class__ assignment: '%s' object layout differs from '%s'",
                             newto->tp_name, oldto->tp_name);
                return -1;
            }
        }
    }
    return Py_TYPE(object_class)->tp_descr_set(object_class, self, value);
}

// The doc is object's, filled in when the first class is sealed.
PyGetSetDef class_getset = {"__class__", &get_class, &set_class, nullptr, nullptr};

void seal(PyTypeObject *cls, PyTypeObject *root_base, PyObject *layout_mark) {
    if (!is_release(cls->tp_dealloc)
        || (cls->tp_base != nullptr && cls->tp_dealloc == cls->tp_base->tp_dealloc))
        py::pybind11_fail(std::string("seal_classes: ") + cls->tp_name + " was not hardened");
    // CPython lets __class__ move an object between two Python subclasses
    // whose nearest bases of their own layout are siblings with the same
    // slots: between a `__slots__ = ()` subclass of Demangler and one of
    // Node, say, which would read a Demangler as a node. The module's root
    // classes (Node, Demangler, the record and each enumeration) all sit
    // directly on pybind11's base with its layout; a slot list of their own
    // makes CPython tell them apart. It adds no storage: it is only compared.
    // The root's `__class__` (set_class) is found before object's by every
    // class of the module and every Python subclass. Its reads cost what any
    // other attribute's do: CPython reads only object's own inline.
    auto *heap = reinterpret_cast<PyHeapTypeObject *>(cls);
    Py_XSETREF(heap->ht_slots, Py_NewRef(layout_mark));
    if (cls->tp_base == root_base) {
        py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewGetSet(cls, &class_getset));
        if (!descr || PyDict_SetItemString(cls->tp_dict, "__class__", descr.ptr()) != 0)
            throw py::error_already_set();
    }
    cls->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(cls);
}

} // namespace

namespace {

void plain_getters_of(PyTypeObject *cls) {
    // Replacing the value of a key the walk has reached is allowed.
    PyObject *name = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(cls->tp_dict, &pos, &name, &value)) {
        if (Py_TYPE(value) != &PyProperty_Type)
            continue;
        py::object fget = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, "fget"));
        py::object fset = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, "fset"));
        if (!fget || !fset)
            throw py::error_already_set();
        if (!PyInstanceMethod_Check(fget.ptr()) || !fset.is_none())
            continue;
        // property(fget, None, None, "") as pybind11's def_property_readonly.
        py::object plain = py::reinterpret_steal<py::object>(PyObject_CallFunction(
            reinterpret_cast<PyObject *>(&PyProperty_Type), "OOOs",
            PyInstanceMethod_GET_FUNCTION(fget.ptr()), Py_None, Py_None, ""));
        if (!plain || PyDict_SetItem(cls->tp_dict, name, plain.ptr()) != 0)
            throw py::error_already_set();
    }
    PyType_Modified(cls);
}

} // namespace

void plain_getters(py::module_ &m) { for_each_class(m, &plain_getters_of); }

namespace {

// A Python class that binds more C++ types than its first base, such as
// `class X(Node, Demangler)`, lays its objects out differently from that base
// (one value slot per bound type), but CPython sees the base's layout in it
// and would let object.__class__'s own descriptor move an object between
// the two, bypassing the check above. Such a class gets a slot of its own,
// unused, and a slot mark naming the types it binds: CPython then tells it
// from its base and from every class that binds other types, and still
// lets objects move between classes that bind the same ones.
int mark_bound_layout(PyTypeObject *cls) {
    PyTypeObject *base = cls->tp_base;
    if (base == nullptr || !PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE)
        || !PyType_IsSubtype(cls, instance_base))
        return 0;
    std::string names;
    try {
        if (!prime_type_cache(cls) || !prime_type_cache(base))
            return -1;
        const auto &bound = py::detail::all_type_info(cls);
        if (bound == py::detail::all_type_info(base))
            return 0;
        bool ours = false;
        for (const py::detail::type_info *info : bound) {
            ours = ours || is_release(info->type->tp_dealloc);
            names += ' ';
            names += info->cpptype->name();
        }
        if (!ours)
            return 0;
    } catch (...) {
        raise_active_exception();
        return -1;
    }
    auto *heap = reinterpret_cast<PyHeapTypeObject *>(cls);
    Py_ssize_t own = heap->ht_slots != nullptr ? PyTuple_GET_SIZE(heap->ht_slots) : 0;
    // Marked already: a class made through a metaclass derived from
    // pybind11's passes here twice. No slot name can have a space.
    if (own > 0) {
        PyObject *last = PyTuple_GET_ITEM(heap->ht_slots, own - 1);
        if (PyUnicode_Check(last) && PyUnicode_FindChar(last, ' ', 0, PyUnicode_GET_LENGTH(last), 1) >= 0)
            return 0;
    }
    PyObject *mark = PyTuple_New(own + 1);
    if (mark == nullptr)
        return -1;
    for (Py_ssize_t i = 0; i < own; ++i)
        PyTuple_SET_ITEM(mark, i, Py_NewRef(PyTuple_GET_ITEM(heap->ht_slots, i)));
    PyObject *name = PyUnicode_FromFormat("ravel layout:%s", names.c_str());
    if (name == nullptr) {
        Py_DECREF(mark);
        return -1;
    }
    PyTuple_SET_ITEM(mark, own, name);
    Py_XSETREF(heap->ht_slots, mark);
    // The class has no object yet: its objects get the slot at their end.
    cls->tp_basicsize += static_cast<Py_ssize_t>(sizeof(PyObject *));
    PyType_Modified(cls);
    return 0;
}

// tp_new of pybind11's metaclass: type's, then the mark.
PyObject *new_class(PyTypeObject *meta, PyObject *args, PyObject *kwds) {
    PyObject *cls = PyType_Type.tp_new(meta, args, kwds);
    if (cls != nullptr && PyType_Check(cls)
        && mark_bound_layout(reinterpret_cast<PyTypeObject *>(cls)) < 0)
        Py_CLEAR(cls);
    return cls;
}

// Every Python class whose metaclass is pybind11's (or derived from it) is
// made through new_class, including through `__new__` called by hand: the
// metaclass gets a `__new__` of its own, made from the interpreter's wrapper
// as it makes one for every class that defines tp_new.
void hook_class_creation() {
    auto *meta = reinterpret_cast<PyTypeObject *>(py::detail::get_internals().default_metaclass);
    if (meta->tp_new == &new_class)
        return;
    // A static type's dict is the interpreter's, not in tp_dict.
    py::object type_dict = py::reinterpret_steal<py::object>(PyType_GetDict(&PyType_Type));
    PyObject *type_new = type_dict ? PyDict_GetItemString(type_dict.ptr(), "__new__") : nullptr;
    if (type_new == nullptr || !PyCFunction_Check(type_new))
        py::pybind11_fail("seal_classes: type.__new__ is not a builtin");
    py::object wrapper = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(reinterpret_cast<PyCFunctionObject *>(type_new)->m_ml,
                          reinterpret_cast<PyObject *>(meta), nullptr));
    if (!wrapper || PyDict_SetItemString(meta->tp_dict, "__new__", wrapper.ptr()) != 0)
        throw py::error_already_set();
    meta->tp_new = &new_class;
    PyType_Modified(meta);
}

} // namespace

void seal_classes(py::module_ &m) {
    auto *root_base = reinterpret_cast<PyTypeObject *>(py::detail::get_internals().instance_base);
    py::tuple layout_mark = py::make_tuple(py::str("ravel layout"));
    if (object_class == nullptr) {
        // A static type's dict is the interpreter's, not in tp_dict.
        py::object object_dict = py::reinterpret_steal<py::object>(PyType_GetDict(&PyBaseObject_Type));
        PyObject *descr = object_dict ? PyDict_GetItemString(object_dict.ptr(), "__class__") : nullptr;
        if (descr == nullptr || !Py_IS_TYPE(descr, &PyGetSetDescr_Type))
            py::pybind11_fail("seal_classes: object.__class__ is not a getset descriptor");
        class_getset.doc = reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset->doc;
        object_class = Py_NewRef(descr);
        instance_base = root_base;
    }
    for_each_class(m, [&](PyTypeObject *cls) { seal(cls, root_base, layout_mark.ptr()); });
    hook_class_creation();
}

} // namespace ravel
