// Shorter ways into the calls every demangled name makes: Demangler(),
// parse, str() and the property getters. pybind11's generic dispatch
// (argument tuple, overload loop, argument vectors, loader frame) and its
// casts (registered classes found by hashing C++ type names, the registry
// reached through get_internals() on every step) cost many times the
// demangler's own work. Each fast path handles the well-formed call shape
// and does exactly what the binding would do for it (same result objects,
// same policy, same keep-alive ties, same exception translation); every
// other call goes through pybind11 unchanged, so its errors and messages
// stay pybind11's.
#include "demangler.h"
#include "guard.h"
#include "ravel.h"

#include <sanitizer/asan_interface.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace ravel {
namespace {

using py::detail::function_record;
using py::detail::instance;
using py::detail::type_info;

py::detail::internals *internals = nullptr;
py::detail::type_info *demangler_type = nullptr;
initproc generic_init = nullptr;
reprfunc generic_str = nullptr;

// ---------------------------------------------------------------------------
// Errors, and the generic way in

// The pybind11 function record behind a bound function, or null with an
// error set.
const function_record *record_of(PyObject *function) {
    return static_cast<const function_record *>(PyCapsule_GetPointer(
        PyCFunction_GET_SELF(function), py::detail::get_function_record_capsule_name()));
}

// The dispatcher's report of a result that its caster could not convert.
PyObject *raise_unconvertible_result(const function_record *record) {
    try {
        std::string message = "Unable to convert function return value to a Python type! "
                              "The signature was\n\t";
        message += record->signature;
        append_missing_header_hint(message);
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

// ---------------------------------------------------------------------------
// Registered classes, found by identity

// What the fast paths need of a registered class, found once at install.
struct ClassSlot {
    PyTypeObject *type = nullptr;
    type_info *info = nullptr;
    uint64_t bit = 0;   // this class's own bit, for the first 64 classes
    uint64_t bases = 0; // its own bit and those of the classes it derives from
    // Wrappers take pybind11's simple layout (one registered C++ class, a
    // holder of one pointer) and register without base offsets, so they can
    // be made and checked here; anything else goes through pybind11.
    bool simple = false;
    // Its wrappers can be deallocated here: simple, with no __dict__, and
    // deallocated by the module's own deallocation.
    bool plain_dealloc = false;
};

constexpr size_t max_classes = 64;
std::array<ClassSlot, max_classes> classes;
size_t class_count = 0;

// An open-addressing table keyed by pointer identity; a key present with a
// null value is remembered as "not registered".
template <typename Key, size_t Bits>
class IdentityTable {
  public:
    static constexpr size_t size = size_t{1} << Bits;

    // The slot of `key`, or of the empty place where it would go, or null
    // when the table is full.
    struct Entry {
        const Key *key;
        ClassSlot *value;
    };
    Entry *find(const Key *key) {
        size_t i = hash(key);
        for (size_t probe = 0; probe < size; ++probe, i = (i + 1) & (size - 1))
            if (entries_[i].key == key || entries_[i].key == nullptr)
                return &entries_[i];
        return nullptr;
    }
    // Keeps the table at most half full, so that looking up an absent key
    // meets an empty place soon.
    bool insert(const Key *key, ClassSlot *value) {
        if (count_ >= size / 2)
            return false;
        Entry *entry = find(key);
        if (entry == nullptr || entry->key != nullptr)
            return false;
        *entry = {key, value};
        ++count_;
        return true;
    }
    void clear() {
        entries_.fill({});
        count_ = 0;
    }

  private:
    static size_t hash(const void *key) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull)
                                   >> (64 - Bits));
    }
    std::array<Entry, size> entries_{};
    size_t count_ = 0;
};

// The module's classes by their Python type (filled at install), and the
// registered class of each C++ class met as a node's dynamic class (filled
// as they are met).
IdentityTable<PyTypeObject, 7> classes_by_type;
IdentityTable<std::type_info, 7> classes_by_cpp;

ClassSlot *slot_of_type(PyTypeObject *type) {
    auto *entry = classes_by_type.find(type);
    return entry != nullptr && entry->key == type ? entry->value : nullptr;
}

ClassSlot *add_class(type_info *info) {
    if (ClassSlot *known = slot_of_type(info->type))
        return known;
    if (class_count == max_classes)
        return nullptr;
    ClassSlot &slot = classes[class_count];
    slot.type = info->type;
    slot.info = info;
    slot.bit = uint64_t{1} << class_count;
    const std::vector<type_info *> &registered = py::detail::all_type_info(info->type);
    slot.simple = registered.size() == 1 && registered.front() == info && info->simple_type
                  && info->simple_ancestors
                  && info->holder_size_in_ptrs <= py::detail::instance_simple_holder_in_ptrs();
    if (!classes_by_type.insert(info->type, &slot))
        return nullptr;
    ++class_count;
    return &slot;
}

// The slot of a registered C++ class, or null.
ClassSlot *slot_of_cpp(const std::type_info &cpp) {
    type_info *info = py::detail::get_type_info(std::type_index(cpp));
    return info != nullptr ? add_class(info) : nullptr;
}

// A registered class that the table has no room for: its wrappers are made
// by pybind11's own cast.
ClassSlot unslotted;

// dynamic_class for a class met the first time.
ClassSlot *learn_dynamic_class(const std::type_info &cpp) {
    ClassSlot *slot = nullptr;
    if (type_info *info = py::detail::get_type_info(std::type_index(cpp))) {
        slot = add_class(info);
        if (slot == nullptr)
            return &unslotted;
    }
    classes_by_cpp.insert(&cpp, slot);
    return slot;
}

// The registered class of a node's dynamic class, as pybind11's polymorphic
// cast finds it by name: null when the class is not registered (the
// declared class is used then). Remembered per type_info object.
inline ClassSlot *dynamic_class(const std::type_info &cpp) {
    auto *entry = classes_by_cpp.find(&cpp);
    if (entry != nullptr && entry->key == &cpp)
        return entry->value;
    return learn_dynamic_class(cpp);
}

// Counts the installs in this process: an import that failed after the
// install leaves classes behind that are freed, whose addresses the classes
// of the next import may take, so each install starts from nothing.
unsigned install_count = 0;

// The slot of each C++ class that the fast paths read or make, found at
// install; null when the class is not registered.
template <typename T>
struct Class {
    static inline ClassSlot *slot = nullptr;
    static inline unsigned found_at = 0;
    static bool find() {
        if (found_at != install_count) {
            slot = slot_of_cpp(typeid(T));
            found_at = install_count;
        }
        return slot != nullptr;
    }
};

// The C++ value of `self` when it is a wrapper of the module's own class
// `declared` or of one derived from it, as pybind11's argument caster
// would load it (exact class, or a registered subclass over single
// inheritance: the stored pointer serves as is). Null for anything else: a
// Python subclass, another type, None, an object made by __new__ alone;
// pybind11 decides those.
inline const void *self_value(PyObject *self, const ClassSlot &declared) {
    PyTypeObject *type = Py_TYPE(self);
    if (type != declared.type) {
        const ClassSlot *actual = slot_of_type(type);
        if (actual == nullptr || (actual->bases & declared.bit) == 0 || !actual->simple)
            return nullptr;
    }
    auto *inst = reinterpret_cast<instance *>(self);
    return inst->simple_layout ? inst->simple_value_holder[0] : nullptr;
}

// ---------------------------------------------------------------------------
// Wrappers, as type_caster_generic::cast makes them

// A live wrapper of `value` whose class is `info`, with a new reference, or
// null: find_registered_python_instance, with the exact class checked first.
PyObject *find_wrapper(const void *value, const type_info *info) {
    auto range = internals->registered_instances.equal_range(value);
    for (auto it = range.first; it != range.second; ++it) {
        auto *candidate = reinterpret_cast<PyObject *>(it->second);
        PyTypeObject *type = Py_TYPE(candidate);
        if (type == info->type)
            return Py_NewRef(candidate);
        for (type_info *registered : py::detail::all_type_info(type))
            if (registered != nullptr && py::detail::same_type(*registered->cpptype, *info->cpptype))
                return Py_NewRef(candidate);
    }
    return nullptr;
}

// `nurse` keeps `patient` alive: pybind11's add_patient, which keep_alive
// uses for every registered nurse, except that a failed allocation leaves
// neither a reference nor the nurse's flag behind (pybind11 would leave the
// flag set without an entry, which its deallocation then trips over). A
// nurse's first tie goes to its holder's place where that is free.
void keep_alive(PyObject *nurse, PyObject *patient) {
    auto *inst = reinterpret_cast<instance *>(nurse);
    if (!inst->has_patients) {
        PyObject **slot = first_tie_slot(nurse);
        if (slot != nullptr && *slot == nullptr) {
            *slot = Py_NewRef(patient);
            return;
        }
    }
    auto entry = internals->patients.try_emplace(nurse).first;
    try {
        entry->second.push_back(patient);
    } catch (...) {
        if (entry->second.empty())
            internals->patients.erase(entry);
        throw;
    }
    Py_INCREF(patient);
    inst->has_patients = true;
}

// A new wrapper of the simple class `slot` holding nothing yet: the class's
// tp_alloc (which reports a failure by throwing), then what
// instance::allocate_layout does for the simple layout.
py::object new_wrapper(const ClassSlot &slot) {
    PyObject *self = slot.type->tp_alloc(slot.type, 0);
    if (self == nullptr)
        throw py::error_already_set();
    auto *inst = reinterpret_cast<instance *>(self);
    inst->simple_layout = true;
    inst->simple_value_holder[0] = nullptr;
    inst->simple_holder_constructed = false;
    inst->simple_instance_registered = false;
    inst->owned = true;
    return py::reinterpret_steal<py::object>(self);
}

// register_instance for a class without base offsets.
void register_wrapper(PyObject *self, void *value) {
    auto *inst = reinterpret_cast<instance *>(self);
    internals->registered_instances.emplace(value, inst);
    inst->simple_instance_registered = true;
}

// `value` as an object of the class `slot`, not owned: the live wrapper if
// there is one, else a new one, tied to `parent` (reference_internal) or,
// with a null parent, to nothing (reference).
PyObject *wrap(const ClassSlot &slot, const void *value, PyObject *parent) {
    if (PyObject *existing = find_wrapper(value, slot.info))
        return existing;
    if (!slot.simple)
        return py::detail::type_caster_generic::cast(
                   value,
                   parent != nullptr ? py::return_value_policy::reference_internal
                                     : py::return_value_policy::reference,
                   parent, slot.info, nullptr, nullptr)
            .ptr();
    py::object self = new_wrapper(slot);
    auto *inst = reinterpret_cast<instance *>(self.ptr());
    inst->simple_value_holder[0] = const_cast<void *>(value);
    inst->owned = false;
    if (parent != nullptr)
        keep_alive(self.ptr(), parent);
    register_wrapper(self.ptr(), const_cast<void *>(value));
    return self.release().ptr();
}

// A node pointer as type_caster_base<T>::cast converts it: None for null,
// else an object of the class registered for the node's dynamic class
// (pointing at the most-derived object), or of the declared class T when
// the dynamic class is not registered.
template <typename T>
PyObject *wrap_node(const T *node, PyObject *parent) {
    if (node == nullptr)
        return Py_NewRef(Py_None);
    const std::type_info &dynamic = typeid(*node);
    if (&dynamic != Class<T>::slot->info->cpptype) {
        if (ClassSlot *slot = dynamic_class(dynamic)) {
            if (slot == &unslotted)
                return py::detail::type_caster_base<T>::cast(
                           node,
                           parent != nullptr ? py::return_value_policy::reference_internal
                                             : py::return_value_policy::reference,
                           parent)
                    .ptr();
            return wrap(*slot, dynamic_cast<const void *>(node), parent);
        }
    }
    return wrap(*Class<T>::slot, node, parent);
}

// A node array as NodeArrayNodeCaster converts it: None for a null array,
// else a new list whose elements are converted as Node pointers and tied to
// `parent`. A failed element releases the list.
PyObject *node_list(const ms::NodeArrayNode *array, PyObject *parent) {
    if (array == nullptr)
        return Py_NewRef(Py_None);
    auto count = static_cast<Py_ssize_t>(array->Count);
    PyObject *list = PyList_New(count);
    if (list == nullptr) {
        py::raise_from(PyExc_RuntimeError, "Could not allocate list object!");
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item;
        try {
            item = wrap_node<ms::Node>(array->Nodes[i], parent);
        } catch (...) {
            Py_DECREF(list);
            throw;
        }
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

// ---------------------------------------------------------------------------
// Deallocation

// pybind11_object_dealloc for a wrapper of one of the module's own classes
// (not a Python subclass) in the simple layout, once release_wrapper_with has
// taken its ties out: the same steps, without looking the class's
// registered types and the internals up again. Anything else (a weak
// reference to clear, a wrapper the registry does not list) is left to
// pybind11.
void clear_plain(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    const ClassSlot *slot = slot_of_type(type);
    auto *inst = reinterpret_cast<instance *>(self);
    if (slot == nullptr || !slot->plain_dealloc || !inst->simple_layout
        || inst->weakrefs != nullptr || inst->has_patients)
        return py::detail::pybind11_object_dealloc(self);
    void *value = inst->simple_value_holder[0];
    auto &registry = internals->registered_instances;
    auto entry = registry.end();
    if (value != nullptr && inst->simple_instance_registered) {
        auto range = registry.equal_range(value);
        for (entry = range.first; entry != range.second && entry->second != inst; ++entry) {
        }
        if (entry == range.second)
            return py::detail::pybind11_object_dealloc(self);
    }
    PyObject_GC_UnTrack(self);
    if (value != nullptr) {
        if (entry != registry.end())
            registry.erase(entry);
        if (inst->owned || inst->simple_holder_constructed) {
            py::detail::value_and_holder v_h(inst, slot->info, 0, 0);
            slot->info->dealloc(v_h);
        }
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// Every class whose wrappers qualify deallocates them here.
void speed_up_dealloc() {
    for (size_t i = 0; i < class_count; ++i) {
        ClassSlot &slot = classes[i];
        PyTypeObject *type = slot.type;
        slot.plain_dealloc = slot.simple && type->tp_dictoffset == 0
                             && PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)
                             && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)
                             && is_release(type->tp_dealloc);
    }
    wrapper_clear = &clear_plain;
}

// ---------------------------------------------------------------------------
// Property getters, compiled per property

// What a data member becomes when its property is read, with the policy of
// def_readonly (reference_internal) and the object read from as parent.
template <typename D>
PyObject *convert_member(const D &field, PyObject *self) {
    if constexpr (std::is_same_v<D, ms::NodeArrayNode *>)
        return node_list(field, self);
    else if constexpr (std::is_pointer_v<D>)
        return wrap_node(field, self);
    else if constexpr (std::is_enum_v<D> || std::is_same_v<D, ms::ThunkSignatureNode::ThisAdjustor>)
        // An enumeration field or the this-adjustment record: an object that
        // refers to the field inside the node.
        return wrap(*Class<D>::slot, &field, self);
    else
        // Numbers, flags and text (strict UTF-8), by pybind11's own casters.
        return py::detail::make_caster<D>::cast(field, py::return_value_policy::reference_internal,
                                                self)
            .ptr();
}

// The classes a member's conversion reads or makes.
template <typename D>
bool find_member_classes() {
    if constexpr (std::is_same_v<D, ms::NodeArrayNode *>)
        return Class<ms::Node>::find();
    else if constexpr (std::is_pointer_v<D>)
        return Class<std::remove_cv_t<std::remove_pointer_t<D>>>::find();
    else if constexpr (std::is_enum_v<D> || std::is_same_v<D, ms::ThunkSignatureNode::ThisAdjustor>)
        return Class<D>::find();
    else
        return true;
}

template <typename C, typename D>
C class_of(D C::*);
template <typename C, typename D>
D type_of(D C::*);

// The getter of the property made by def_readonly over `Member`.
template <auto Member>
struct MemberGetter {
    using C = decltype(class_of(Member));
    using D = decltype(type_of(Member));
    static inline const function_record *record = nullptr;

    static PyObject *call(PyObject *callable, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
        if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr)
            return call_generic(callable, args, nargsf, kwnames);
        const void *value = self_value(args[0], *Class<C>::slot);
        if (value == nullptr)
            return call_generic(callable, args, nargsf, kwnames);
        PyObject *result;
        try {
            result = convert_member<D>(static_cast<const C *>(value)->*Member, args[0]);
        } catch (...) {
            return raise_active_exception();
        }
        return result != nullptr ? result : raise_unconvertible_result(record);
    }

    // Takes over the getter whose record is `bound` if it is def_readonly's
    // over this very member, with its policy.
    static bool take(const function_record &bound) {
        // def_readonly's getter captures the member pointer, which pybind11
        // stores in the record itself.
        const D C::*captured = Member;
        static_assert(sizeof captured <= sizeof bound.data, "the capture lives in the record");
        if (std::memcmp(&bound.data, &captured, sizeof captured) != 0
            || bound.policy != py::return_value_policy::reference_internal)
            return false;
        if (!Class<C>::find() || !Class<C>::slot->simple || !find_member_classes<D>())
            return false;
        record = &bound;
        return true;
    }
};

// Node.kind: the accessor's NodeKind by value, which pybind11 casts with
// the move policy: a new wrapper of a copy of its own, registered, tied to
// nothing.
struct KindGetter {
    static inline const function_record *record = nullptr;

    static PyObject *call(PyObject *callable, PyObject *const *args, size_t nargsf,
                          PyObject *kwnames) {
        if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr)
            return call_generic(callable, args, nargsf, kwnames);
        const void *value = self_value(args[0], *Class<ms::Node>::slot);
        if (value == nullptr)
            return call_generic(callable, args, nargsf, kwnames);
        ms::NodeKind kind = static_cast<const ms::Node *>(value)->kind();
        try {
            // pybind11 first looks for a live wrapper at the address of the
            // temporary result, which no wrapper can have.
            py::object self = new_wrapper(*Class<ms::NodeKind>::slot);
            auto *inst = reinterpret_cast<instance *>(self.ptr());
            // pybind11 would copy the value to the heap and own it through
            // a holder. The copy lives in the holder's place instead, which
            // it does not need: nothing to allocate or free. Not owned, so
            // no deallocation (pybind11's included) frees it; registered, as
            // pybind11's copy is, so that a second __init__ or __setstate__
            // on the object changes nothing.
            static_assert(sizeof(ms::NodeKind) <= sizeof(void *)
                              && alignof(ms::NodeKind) <= alignof(void *),
                          "a NodeKind fits in a holder's place");
            void *place = &inst->simple_value_holder[1];
            new (place) ms::NodeKind(kind);
            inst->simple_value_holder[0] = place;
            inst->owned = false;
            register_wrapper(self.ptr(), place);
            return self.release().ptr();
        } catch (...) {
            return raise_active_exception();
        }
    }

    static bool take(const function_record &bound) {
        if (bound.policy != py::return_value_policy::reference_internal || !Class<ms::Node>::find()
            || !Class<ms::Node>::slot->simple || !Class<ms::NodeKind>::find()
            || !Class<ms::NodeKind>::slot->simple)
            return false;
        record = &bound;
        return true;
    }
};

// One compiled getter: the class whose dictionary holds the property, its
// name, the vectorcall and the check that takes the binder's getter over.
struct CompiledGetter {
    const std::type_info *owner;
    const char *name;
    vectorcallfunc call;
    bool (*take)(const function_record &);
};

template <auto Member>
CompiledGetter member(const char *name) {
    using C = typename MemberGetter<Member>::C;
    return {&typeid(C), name, &MemberGetter<Member>::call, &MemberGetter<Member>::take};
}

using FSN = ms::FunctionSignatureNode;
using TSN = ms::ThunkSignatureNode;
using PTN = ms::PointerTypeNode;
using TPRN = ms::TemplateParameterReferenceNode;
using DSIN = ms::DynamicStructorIdentifierNode;
using LSGIN = ms::LocalStaticGuardIdentifierNode;
using RBCDN = ms::RttiBaseClassDescriptorNode;
using STSN = ms::SpecialTableSymbolNode;
using ESLN = ms::EncodedStringLiteralNode;
using Adjustor = TSN::ThisAdjustor;

// Every property of the tree, as the module body and the binders define
// them; TemplateParameterReferenceNode.ThunkOffsets keeps the dispatcher's
// own conversion. A property missing here keeps the slower way in (a test
// lists those).
const CompiledGetter compiled_getters[] = {
    {&typeid(ms::Node), "kind", &KindGetter::call, &KindGetter::take},
    member<&ms::QualifiedNameNode::Components>("components"),
    member<&TPRN::Symbol>("symbol"),
    member<&TPRN::ThunkOffsetCount>("thunk_offset_count"),
    member<&TPRN::Affinity>("affinity"),
    member<&TPRN::IsMemberPointer>("is_member_pointer"),
    member<&ms::IntegerLiteralNode::Value>("value"),
    member<&ms::IntegerLiteralNode::IsNegative>("negative"),
    // Type nodes
    member<&ms::TypeNode::Quals>("qualifiers"),
    member<&ms::PrimitiveTypeNode::PrimKind>("primitive_kind"),
    member<&FSN::Affinity>("affinity"),
    member<&FSN::CallConvention>("call_convention"),
    member<&FSN::FunctionClass>("function_class"),
    member<&FSN::RefQualifier>("ref_qualifier"),
    member<&FSN::ReturnType>("return_type"),
    member<&FSN::IsVariadic>("variadic"),
    member<&FSN::Params>("params"),
    member<&FSN::IsNoexcept>("noexcept"),
    member<&Adjustor::StaticOffset>("static_offset"),
    member<&Adjustor::VBPtrOffset>("vbptr_offset"),
    member<&Adjustor::VBOffsetOffset>("vboffset_offset"),
    member<&Adjustor::VtordispOffset>("vtordisp_offset"),
    member<&TSN::ThisAdjust>("this_adjust"),
    member<&PTN::Affinity>("affinity"),
    member<&PTN::ClassParent>("class_parent"),
    member<&PTN::Pointee>("pointee"),
    member<&ms::TagTypeNode::QualifiedName>("qualified_name"),
    member<&ms::TagTypeNode::Tag>("tag"),
    member<&ms::ArrayTypeNode::Dimensions>("dimensions"),
    member<&ms::ArrayTypeNode::ElementType>("element_type"),
    member<&ms::CustomTypeNode::Identifier>("identifier"),
    // Identifier nodes
    member<&ms::IdentifierNode::TemplateParams>("template_params"),
    member<&ms::VcallThunkIdentifierNode::OffsetInVTable>("offset_in_vtable"),
    member<&DSIN::Variable>("variable"),
    member<&DSIN::Name>("name"),
    member<&DSIN::IsDestructor>("is_destructor"),
    member<&ms::NamedIdentifierNode::Name>("name"),
    member<&ms::IntrinsicFunctionIdentifierNode::Operator>("operator"),
    member<&ms::LiteralOperatorIdentifierNode::Name>("name"),
    member<&LSGIN::IsThread>("is_thread"),
    member<&LSGIN::ScopeIndex>("scope_index"),
    member<&ms::ConversionOperatorIdentifierNode::TargetType>("target_type"),
    member<&ms::StructorIdentifierNode::Class>("class_"),
    member<&ms::StructorIdentifierNode::IsDestructor>("is_destructor"),
    member<&RBCDN::NVOffset>("nv_offset"),
    member<&RBCDN::VBPtrOffset>("vbptr_offset"),
    member<&RBCDN::VBTableOffset>("vbtable_offset"),
    member<&RBCDN::Flags>("flags"),
    // Symbol nodes
    member<&ms::SymbolNode::Name>("name"),
    member<&STSN::TargetName>("target_name"),
    member<&STSN::Quals>("qualifiers"),
    member<&ms::LocalStaticGuardVariableNode::IsVisible>("visible"),
    member<&ESLN::DecodedString>("decoded_string"),
    member<&ESLN::IsTruncated>("truncated"),
    member<&ESLN::Char>("char_kind"),
    member<&ms::VariableSymbolNode::SC>("storage_class"),
    member<&ms::VariableSymbolNode::Type>("type"),
    member<&ms::FunctionSymbolNode::Signature>("signature"),
    member<&ms::Demangler::Error>("error"),
};

// Other getters (the enumerations' own, ThunkOffsets): a getter is one
// bound function of `self` alone. This runs its pybind11 implementation
// (argument caster, member read, result caster with the property's policy
// and ties) directly, without the dispatcher's tuple and overload
// resolution. Anything the implementation refuses goes through the
// dispatcher, which reports it.
PyObject *getter_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr)
        return call_generic(callable, args, nargsf, kwnames);
    const function_record *record = record_of(callable);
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
    auto *record = static_cast<const function_record *>(
        PyCapsule_GetPointer(capsule, py::detail::get_function_record_capsule_name()));
    if (record == nullptr || record->next != nullptr || record->nargs != 1 || record->has_args
        || record->has_kwargs || record->is_constructor || record->is_new_style_constructor
        || record->is_operator)
        return nullptr;
    return reinterpret_cast<PyCFunctionObject *>(function);
}

// The getter function of the property `name` in the dictionary of `cls`
// itself, or null.
PyCFunctionObject *property_getter(PyTypeObject *cls, const char *name) {
    PyObject *prop = PyDict_GetItemString(cls->tp_dict, name);
    if (prop == nullptr || !PyObject_TypeCheck(prop, &PyProperty_Type))
        return nullptr;
    py::object fget = py::reinterpret_steal<py::object>(PyObject_GetAttrString(prop, "fget"));
    if (!fget)
        throw py::error_already_set();
    return plain_getter(fget.ptr());
}

void install_compiled_getters() {
    for (const CompiledGetter &getter : compiled_getters) {
        type_info *owner = py::detail::get_type_info(std::type_index(*getter.owner));
        if (owner == nullptr)
            continue;
        PyCFunctionObject *function = property_getter(owner->type, getter.name);
        if (function == nullptr || function->vectorcall != nullptr)
            continue;
        const function_record *record = record_of(reinterpret_cast<PyObject *>(function));
        if (record == nullptr)
            throw py::error_already_set();
        if (getter.take(*record))
            function->vectorcall = getter.call;
    }
}

// Gives every other property getter of `cls` the shorter generic way in.
void speed_up_getters(PyTypeObject *cls) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(cls->tp_dict, &pos, &key, &value)) {
        if (!PyObject_TypeCheck(value, &PyProperty_Type))
            continue;
        py::object fget = py::reinterpret_steal<py::object>(PyObject_GetAttrString(value, "fget"));
        if (!fget)
            throw py::error_already_set();
        PyCFunctionObject *function = plain_getter(fget.ptr());
        if (function != nullptr && function->vectorcall == nullptr)
            function->vectorcall = &getter_vectorcall;
    }
}

// Fills the class table with every class the module registered, and the
// bases of each.
void find_classes(py::module_ &m) {
    for_each_class(m, [](PyTypeObject *cls) { add_class(py::detail::get_type_info(cls)); });
    for (size_t i = 0; i < class_count; ++i)
        for (size_t j = 0; j < class_count; ++j)
            if (PyType_IsSubtype(classes[i].type, classes[j].type))
                classes[i].bases |= classes[j].bit;
}

void speed_up_all_getters(py::module_ &m) {
    install_compiled_getters();
    for_each_class(m, &speed_up_getters);
}

// ---------------------------------------------------------------------------
// parse, Demangler() and str()

// Demangler.parse(text): self an initialised Demangler, one positional text.
PyObject *parse_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 2 || kwnames != nullptr
        || Py_TYPE(args[0]) != demangler_type->type)
        return call_generic(callable, args, nargsf, kwnames);
    auto *inst = reinterpret_cast<instance *>(args[0]);
    void *value = inst->simple_layout ? inst->simple_value_holder[0] : nullptr;
    if (value == nullptr)
        return call_generic(callable, args, nargsf, kwnames);
    try {
        MangledText text;
        if (!py::detail::make_caster<MangledText>::load_text(args[1], text))
            return call_generic(callable, args, nargsf, kwnames);
        // py::keep_alive<1, 2>: self is a registered instance, the text is
        // not None.
        keep_alive(args[0], args[1]);
        ms::SymbolNode *root = parse_text(*static_cast<ms::Demangler *>(value), args[0], text);
        // return_value_policy::reference: nothing tied by the cast itself.
        PyObject *result = wrap_node(root, nullptr);
        if (result == nullptr) {
            const function_record *record = record_of(callable);
            return record != nullptr ? raise_unconvertible_result(record) : nullptr;
        }
        // py::keep_alive<0, 1>: a None result keeps nothing.
        if (result != Py_None) {
            try {
                keep_alive(result, args[0]);
            } catch (...) {
                Py_DECREF(result);
                throw;
            }
        }
        return result;
    } catch (...) {
        return raise_active_exception();
    }
}

// ---------------------------------------------------------------------------
// Demanglers kept for reuse

// A new Demangler's arena allocates a first block of AllocUnit bytes, more
// than malloc's per-thread caches keep, so making and releasing one cost
// more than parsing a short name. A few released Demanglers whose arena
// never grew beyond that block are kept, and handed out again in the state
// of a new one. The members involved are private; an explicit instantiation
// may name them.
template <typename Tag, auto Member>
struct Expose {
    friend auto member_of(Tag) { return Member; }
};
struct ArenaTag {};
struct HeadTag {}; // the arena's head block, whose type is private too
template struct Expose<ArenaTag, &ms::Demangler::Arena>;
template struct Expose<HeadTag, &ms::ArenaAllocator::Head>;
auto member_of(ArenaTag);
auto member_of(HeadTag);

auto arena_head(ms::Demangler &d) { return (d.*member_of(ArenaTag{})).*member_of(HeadTag{}); }

class DemanglerPool {
  public:
    // A Demangler as `new ms::Demangler()` makes it.
    ms::Demangler *take() {
        if (count_ == 0)
            return new ms::Demangler();
        ms::Demangler *d = kept_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(d, sizeof *d);
        ASAN_UNPOISON_MEMORY_REGION(arena_head(*d)->Buf, ms::AllocUnit);
        return d;
    }

    // Keeps `d`, reset, when there is room and its arena is as a new one's
    // but for what it holds; false leaves `d` to be destroyed. A Demangler
    // that failed is never kept, as it is never run again.
    bool keep(ms::Demangler *d) {
        if (count_ == kept_.size() || typeid(*d) != typeid(ms::Demangler) || d->Error)
            return false;
        auto *block = arena_head(*d);
        if (block == nullptr || block->Next != nullptr || block->Capacity != ms::AllocUnit)
            return false;
        block->Used = 0;
        clear_backrefs(*d);
        // Poisoned while kept, under AddressSanitizer (no-ops otherwise).
        ASAN_POISON_MEMORY_REGION(block->Buf, ms::AllocUnit);
        ASAN_POISON_MEMORY_REGION(d, sizeof *d);
        kept_[count_++] = d;
        return true;
    }

  private:
    std::array<ms::Demangler *, 8> kept_{};
    size_t count_ = 0;
};

// One for the process: Demanglers are made and released with the
// interpreter's lock held.
DemanglerPool demangler_pool;

// The Demangler's holder destruction (the guard's forgetting, then
// pybind11's), which a kept Demangler skips.
void (*destroy_demangler)(py::detail::value_and_holder &) = nullptr;

void keep_or_destroy(py::detail::value_and_holder &v_h) {
    using Holder = py::class_<ms::Demangler>::holder_type;
    auto *d = v_h.value_ptr<ms::Demangler>();
    if (d == nullptr || !v_h.holder_constructed() || v_h.holder<Holder>().get() != d)
        return destroy_demangler(v_h);
    forget_demangler(*d);
    if (!demangler_pool.keep(d))
        return destroy_demangler(v_h);
    v_h.holder<Holder>().release();
    v_h.holder<Holder>().~Holder();
    v_h.set_holder_constructed(false);
    v_h.value_ptr() = nullptr;
}

// Demangler(): what py::init<>() and the dispatcher do for a constructor.
int demangler_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (Py_TYPE(self) != demangler_type->type || PyTuple_GET_SIZE(args) != 0
        || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0))
        return generic_init(self, args, kwargs);
    auto *inst = reinterpret_cast<instance *>(self);
    py::detail::value_and_holder v_h = inst->get_value_and_holder(demangler_type, false);
    // A second __init__ on a constructed object does nothing.
    if (v_h.instance_registered())
        return 0;
    try {
        // As the dispatcher does: a value allocated before (never by this
        // module, which refuses lazy allocation) would be released first.
        if (v_h.value_ptr() != nullptr)
            v_h.type->dealloc(v_h);
        v_h.value_ptr() = demangler_pool.take();
        // class_<Demangler>::init_instance, without looking up the type
        // that it is handed already.
        using Holder = py::class_<ms::Demangler>::holder_type;
        static_assert(std::is_same<Holder, std::unique_ptr<ms::Demangler>>::value,
                      "Demangler's holder is the default one");
        try {
            register_wrapper(self, v_h.value_ptr());
        } catch (...) {
            // pybind11 would leave the value to its operator delete alone,
            // which skips the destructor and leaks the arena.
            delete v_h.value_ptr<ms::Demangler>();
            v_h.value_ptr() = nullptr;
            throw;
        }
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

PyObject *empty_tuple = nullptr;

// Demangler() itself: what calling the class does (pybind11's metaclass
// calls type's call: tp_new, then tp_init of the object's class; then it
// checks that __init__ built every holder), without the argument tuple and
// the two calls around it. The interpreter calls a class's vectorcall
// directly where a call site has seen the class before (an immutable class
// with a vectorcall); every other call still goes through the metaclass.
PyObject *demangler_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    auto *type = reinterpret_cast<PyTypeObject *>(callable);
    if (type != demangler_type->type || PyVectorcall_NARGS(nargsf) != 0
        || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0))
        return call_generic(callable, args, nargsf, kwnames);
    if (Py_EnterRecursiveCall(" while calling a Python object"))
        return nullptr;
    // The class's tp_new (checked_new) for the class itself, which is
    // registered already: its tp_alloc and the simple layout.
    PyObject *self;
    try {
        self = new_wrapper(*Class<ms::Demangler>::slot).release().ptr();
    } catch (...) {
        self = raise_active_exception();
    }
    if (self != nullptr) {
        if (Py_TYPE(self)->tp_init != nullptr && Py_TYPE(self)->tp_init(self, empty_tuple, nullptr) < 0) {
            Py_CLEAR(self);
        } else if (auto *inst = reinterpret_cast<instance *>(self);
                   !inst->simple_layout || !inst->simple_holder_constructed) {
            for (const auto &v_h : py::detail::values_and_holders(inst))
                if (!v_h.holder_constructed()) {
                    PyErr_Format(PyExc_TypeError,
                                 "%.200s.__init__() must be called when overriding __init__",
                                 py::detail::get_fully_qualified_tp_name(v_h.type->type).c_str());
                    Py_CLEAR(self);
                    break;
                }
        }
    }
    Py_LeaveRecursiveCall();
    return self;
}

// str(node): Node.__str__, its text decoded as strict UTF-8.
PyObject *node_str(PyObject *self) {
    auto *inst = reinterpret_cast<instance *>(self);
    // Node classes derive from Node alone, so the stored pointer is a Node's;
    // anything else (an object made by __new__ alone, a Python class deriving
    // from two bound classes) takes the generic way.
    void *value = inst->simple_layout ? inst->simple_value_holder[0] : nullptr;
    if (value == nullptr)
        return generic_str(self);
    try {
        // Decoded from the demangler's own buffer, without a copy first.
        Rendering text;
        guarded_render(*static_cast<const ms::Node *>(value), text);
        return PyUnicode_DecodeUTF8(text.data, static_cast<Py_ssize_t>(text.size), nullptr);
    } catch (...) {
        return raise_active_exception();
    }
}

// Gives Node and every node class, which inherited Node's slot when they
// were registered, node_str. Python subclasses made later inherit it in turn.
void speed_up_str(py::module_ &m) {
    auto *node = reinterpret_cast<PyTypeObject *>(m.attr("Node").ptr());
    generic_str = node->tp_str;
    for_each_class(m, [node](PyTypeObject *cls) {
        if (PyType_IsSubtype(cls, node) && cls->tp_str == generic_str)
            cls->tp_str = &node_str;
    });
}

void speed_up_demangler(py::module_ &m) {
    demangler_type = py::detail::get_type_info(typeid(ms::Demangler));
    if (!Class<ms::Demangler>::find() || !Class<ms::Demangler>::slot->simple
        || !Class<ms::SymbolNode>::find())
        return;
    py::object demangler = m.attr("Demangler");
    auto *type = reinterpret_cast<PyTypeObject *>(demangler.ptr());
    generic_init = type->tp_init;
    type->tp_init = &demangler_init;
    empty_tuple = PyTuple_New(0);
    if (empty_tuple == nullptr)
        throw py::error_already_set();
    type->tp_vectorcall = &demangler_vectorcall;
    if (demangler_type->dealloc != &keep_or_destroy) {
        destroy_demangler = demangler_type->dealloc;
        demangler_type->dealloc = &keep_or_destroy;
    }
    py::object method = demangler.attr("parse");
    PyObject *function =
        PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr()) : nullptr;
    if (function == nullptr || !PyCFunction_Check(function))
        py::pybind11_fail("speed_up_demangler: parse is not a bound C++ method");
    reinterpret_cast<PyCFunctionObject *>(function)->vectorcall = &parse_vectorcall;
}

} // namespace

void install_fast_paths(py::module_ &m) {
    ++install_count;
    class_count = 0;
    classes.fill({});
    classes_by_type.clear();
    classes_by_cpp.clear();
    internals = &py::detail::get_internals();
    find_classes(m);
    speed_up_dealloc();
    speed_up_str(m);
    speed_up_demangler(m);
    speed_up_all_getters(m);
}

} // namespace ravel
