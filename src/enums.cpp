// The thirteen enumerations of the demangler, in registration order.
// Qualifiers is registered first: it is the type whose registration fails
// when the other build of the module is already loaded in the interpreter.
#include "ravel.h"

#include <array>

namespace ravel {
namespace {

// The thirteen classes, as registered.
std::array<PyTypeObject *, 13> enum_classes{};
// Count of slots of enum_classes in use. enumeration appends at this index and is_enum_class reads
// below it only, so the null slots are not reached. The pointers are stored without taking a
// reference.
size_t enum_class_count = 0;

// Whether `arg` is one of the enumerations, or a class derived from one.
bool is_enum_class(py::handle arg) {
    // The casts below are valid only for type objects. An enumeration member, None or any other
    // instance is answered false here, before anything reads it as a PyTypeObject.
    if (!PyType_Check(arg.ptr()))
        return false;
    // PyType_IsSubtype also holds for the class itself, so one test covers both an enumeration and
    // a Python class derived from it. Unlike Python's issubclass, it consults no
    // `__subclasscheck__` hook and raises nothing, so there is no error to check for.
    for (size_t i = 0; i < enum_class_count; ++i)
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(arg.ptr()), enum_classes[i]))
            return true;
    return false;
}

// pybind11's `__entries` of an enumeration: name -> (member, docstring).
py::dict entries_of(py::handle arg) {
    // An ordinary attribute lookup, so a derived class finds the `__entries` it inherits from its
    // enumeration. The result is a new reference, or null with a Python exception pending.
    PyObject *entries = PyObject_GetAttrString(arg.ptr(), "__entries");
    // error_already_set picks up the exception that is pending at this moment, so it has to be
    // thrown before any other Python call. pybind11 raises it again when control returns to
    // Python.
    if (entries == nullptr)
        throw py::error_already_set();
    // The dict wrapper takes over the new reference and releases it when it goes. Stealing
    // converts and checks nothing, so the attribute has to be a dict already.
    return py::reinterpret_steal<py::dict>(entries);
}

// The item of an entry's (member, docstring) tuple.
py::object entry_item(py::handle entry, Py_ssize_t index) {
    // PyObject_GetItem takes its key as an object, so the index is boxed first. Index 0 gives the
    // member (enum_members) and index 1 the docstring (enum_doc).
    PyObject *index_object = PyLong_FromSsize_t(index);
    if (index_object == nullptr)
        throw py::error_already_set();
    PyObject *item = PyObject_GetItem(entry.ptr(), index_object);
    // The key is released before the result is examined, so that the failing path does not leak
    // it. Releasing an int leaves an exception set by the lookup pending for the throw below.
    Py_DECREF(index_object);
    if (item == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// E.__doc__, built as pybind11 builds it: the class's own docstring, if any,
// then "Members:" and a paragraph per member. pybind11's getter reads its
// argument as a type object whatever it is, and runs past the end of any
// other object.
std::string enum_doc(py::handle arg) {
    // This check has to come before the read of tp_doc further down, which is sound only for a
    // type object. Any other argument ends here as a Python TypeError.
    if (!is_enum_class(arg))
        throw py::type_error("__doc__ of an enumeration reads an enumeration class");
    std::string docstring;
    py::dict entries = entries_of(arg);
    // tp_doc is null for a class without a docstring, and then the text starts directly with
    // "Members:". Otherwise a blank line separates the docstring from the member list.
    if (const char *doc = reinterpret_cast<PyTypeObject *>(arg.ptr())->tp_doc) {
        docstring += doc;
        docstring += "\n\n";
    }
    docstring += "Members:";
    // A dict iterates in insertion order, so members appear in the order of the .value calls. For
    // TagKind the list is Class, Struct, Union, Enum, each after a blank line and indented by two
    // spaces.
    for (auto kv : entries) {
        docstring += "\n\n  ";
        docstring += std::string(py::str(kv.first));
        // The docstring half of the entry is None when .value was given no docstring, as in every
        // call in bind_enums. Such a member is listed by its name alone, without the " : " part.
        py::object comment = entry_item(kv.second, 1);
        if (!comment.is_none()) {
            docstring += " : ";
            docstring += std::string(py::str(comment));
        }
    }
    return docstring;
}

// E.__members__: a new dict from name to member, as pybind11's, whose
// py::dict() would fail without reporting the MemoryError it left pending.
py::dict enum_members(py::handle arg) {
    py::dict entries = entries_of(arg);
    PyObject *members = PyDict_New();
    if (members == nullptr)
        throw py::error_already_set();
    // `result` owns the dict before the loop starts, so a throw from inside the loop releases the
    // half-filled dict. `members` remains as a plain pointer to the same object.
    py::dict result = py::reinterpret_steal<py::dict>(members);
    // PyDict_SetItem takes its own references to key and value, so the temporary that entry_item
    // returns may go at the end of the statement. A nonzero result means that an exception is
    // pending.
    for (auto kv : entries)
        if (PyDict_SetItem(members, kv.first.ptr(), entry_item(kv.second, 0).ptr()) != 0)
            throw py::error_already_set();
    return result;
}

// Runs on the bare class, before the .value calls that bind_enums chains onto its result. That
// works because both getters read `__entries` when they are called, not when they are installed.
// For a temporary py::enum_, Enum is deduced as a plain type, so the object is returned by value
// and not as a dangling reference.
template <typename Enum>
Enum enumeration(Enum &&e) {
    auto *type = reinterpret_cast<PyTypeObject *>(e.ptr());
    // The bound protects the array, but a class beyond the thirteenth would go unrecorded:
    // is_enum_class would deny it and its `__doc__` would raise TypeError. Enlarge enum_classes
    // when adding an enumeration.
    if (enum_class_count < enum_classes.size())
        enum_classes[enum_class_count++] = type;
    // The static properties pybind11 made, replaced by ones with the same
    // signatures.
    py::handle static_property(reinterpret_cast<PyObject *>(py::detail::get_internals().static_property_type));
    // The arguments are getter, setter, deleter and docstring; the two None values make the
    // property read-only. Because the assigned value is itself a static property, pybind11's
    // metaclass replaces the old attribute instead of calling that one's setter.
    e.attr("__doc__") = static_property(py::cpp_function(&enum_doc, py::name("__doc__")),
                                        py::none(), py::none(), "");
    e.attr("__members__") = static_property(py::cpp_function(&enum_members, py::name("__members__")),
                                            py::none(), py::none(), "");
    // Hardening comes after both properties are in place, and its result is what the .value calls
    // continue on.
    return harden(std::forward<Enum>(e));
}

} // namespace

// Registers each class through enumeration and then adds its members. The order of the blocks is
// the order of registration and of the slots in enum_classes.
void bind_enums(py::module_ &m) {
    // An import that failed part-way leaves the classes it had registered
    // behind; this import's are the ones that count.
    enum_classes.fill(nullptr);
    // Must be reset together with the array, before the first enumeration call. With a count of 5
    // left by a failed import, only slots 5 to 12 would be free: eight of the thirteen new classes
    // would be recorded and the last five would not.
    enum_class_count = 0;
    // The qualifiers are bit flags, hence py::arithmetic, which adds the bitwise operators. They
    // give a plain int: Const | Volatile is 1 | 2 = 3, not a Qualifiers member. The underscore in
    // "None_" is needed because None is a Python keyword and could not be written after a dot.
    enumeration(py::enum_<ms::Qualifiers>(m, "Qualifiers", py::arithmetic()))
        .value("None_", ms::Q_None)
        .value("Const", ms::Q_Const)
        .value("Volatile", ms::Q_Volatile)
        .value("Far", ms::Q_Far)
        .value("Huge", ms::Q_Huge)
        .value("Unaligned", ms::Q_Unaligned)
        .value("Restrict", ms::Q_Restrict)
        .value("Pointer64", ms::Q_Pointer64);

    // A scoped enumeration whose values exclude one another, so it is bound without
    // py::arithmetic. Its members offer no bitwise operators and compare equal only to members of
    // the same class, not to ints.
    enumeration(py::enum_<ms::StorageClass>(m, "StorageClass"))
        .value("None_", ms::StorageClass::None)
        .value("PrivateStatic", ms::StorageClass::PrivateStatic)
        .value("ProtectedStatic", ms::StorageClass::ProtectedStatic)
        .value("PublicStatic", ms::StorageClass::PublicStatic)
        .value("Global", ms::StorageClass::Global)
        .value("FunctionLocalStatic", ms::StorageClass::FunctionLocalStatic);

    enumeration(py::enum_<ms::PointerAffinity>(m, "PointerAffinity"))
        .value("None_", ms::PointerAffinity::None)
        .value("Pointer", ms::PointerAffinity::Pointer)
        .value("Reference", ms::PointerAffinity::Reference)
        .value("RValueReference", ms::PointerAffinity::RValueReference);

    // Shares member names with PointerAffinity but is a separate type:
    // FunctionRefQualifier.Reference does not equal PointerAffinity.Reference.
    enumeration(py::enum_<ms::FunctionRefQualifier>(m, "FunctionRefQualifier"))
        .value("None_", ms::FunctionRefQualifier::None)
        .value("Reference", ms::FunctionRefQualifier::Reference)
        .value("RValueReference", ms::FunctionRefQualifier::RValueReference);

    enumeration(py::enum_<ms::CallingConv>(m, "CallingConv"))
        .value("None_", ms::CallingConv::None)
        .value("Cdecl", ms::CallingConv::Cdecl)
        .value("Pascal", ms::CallingConv::Pascal)
        .value("Thiscall", ms::CallingConv::Thiscall)
        .value("Stdcall", ms::CallingConv::Stdcall)
        .value("Fastcall", ms::CallingConv::Fastcall)
        .value("Clrcall", ms::CallingConv::Clrcall)
        .value("Eabi", ms::CallingConv::Eabi)
        .value("Vectorcall", ms::CallingConv::Vectorcall)
        .value("Regcall", ms::CallingConv::Regcall)
        .value("Swift", ms::CallingConv::Swift)
        .value("SwiftAsync", ms::CallingConv::SwiftAsync);

    enumeration(py::enum_<ms::ReferenceKind>(m, "ReferenceKind"))
        .value("None_", ms::ReferenceKind::None)
        .value("LValueRef", ms::ReferenceKind::LValueRef)
        .value("RValueRef", ms::ReferenceKind::RValueRef);

    enumeration(py::enum_<ms::PrimitiveKind>(m, "PrimitiveKind"))
        .value("Void", ms::PrimitiveKind::Void)
        .value("Bool", ms::PrimitiveKind::Bool)
        .value("Char", ms::PrimitiveKind::Char)
        .value("Schar", ms::PrimitiveKind::Schar)
        .value("Uchar", ms::PrimitiveKind::Uchar)
        .value("Char8", ms::PrimitiveKind::Char8)
        .value("Char16", ms::PrimitiveKind::Char16)
        .value("Char32", ms::PrimitiveKind::Char32)
        .value("Short", ms::PrimitiveKind::Short)
        .value("Ushort", ms::PrimitiveKind::Ushort)
        .value("Int", ms::PrimitiveKind::Int)
        .value("Uint", ms::PrimitiveKind::Uint)
        .value("Long", ms::PrimitiveKind::Long)
        .value("Ulong", ms::PrimitiveKind::Ulong)
        .value("Int64", ms::PrimitiveKind::Int64)
        .value("Uint64", ms::PrimitiveKind::Uint64)
        .value("Wchar", ms::PrimitiveKind::Wchar)
        .value("Float", ms::PrimitiveKind::Float)
        .value("Double", ms::PrimitiveKind::Double)
        .value("Ldouble", ms::PrimitiveKind::Ldouble)
        .value("Nullptr", ms::PrimitiveKind::Nullptr);

    // Separate from PrimitiveKind, although all four names occur there too; CharKind.Char and
    // PrimitiveKind.Char are unequal.
    enumeration(py::enum_<ms::CharKind>(m, "CharKind"))
        .value("Char", ms::CharKind::Char)
        .value("Char16", ms::CharKind::Char16)
        .value("Char32", ms::CharKind::Char32)
        .value("Wchar", ms::CharKind::Wchar);

    // MaxIntrinsic is LLVM's end marker, not an operator. It is bound like the others, so code
    // that walks `__members__` meets it as well.
    enumeration(py::enum_<ms::IntrinsicFunctionKind>(m, "IntrinsicFunctionKind"))
        .value("None_", ms::IntrinsicFunctionKind::None)
        .value("New", ms::IntrinsicFunctionKind::New)
        .value("Delete", ms::IntrinsicFunctionKind::Delete)
        .value("Assign", ms::IntrinsicFunctionKind::Assign)
        .value("RightShift", ms::IntrinsicFunctionKind::RightShift)
        .value("LeftShift", ms::IntrinsicFunctionKind::LeftShift)
        .value("LogicalNot", ms::IntrinsicFunctionKind::LogicalNot)
        .value("Equals", ms::IntrinsicFunctionKind::Equals)
        .value("NotEquals", ms::IntrinsicFunctionKind::NotEquals)
        .value("ArraySubscript", ms::IntrinsicFunctionKind::ArraySubscript)
        .value("Pointer", ms::IntrinsicFunctionKind::Pointer)
        .value("Dereference", ms::IntrinsicFunctionKind::Dereference)
        .value("Increment", ms::IntrinsicFunctionKind::Increment)
        .value("Decrement", ms::IntrinsicFunctionKind::Decrement)
        .value("Minus", ms::IntrinsicFunctionKind::Minus)
        .value("Plus", ms::IntrinsicFunctionKind::Plus)
        .value("BitwiseAnd", ms::IntrinsicFunctionKind::BitwiseAnd)
        .value("MemberPointer", ms::IntrinsicFunctionKind::MemberPointer)
        .value("Divide", ms::IntrinsicFunctionKind::Divide)
        .value("Modulus", ms::IntrinsicFunctionKind::Modulus)
        .value("LessThan", ms::IntrinsicFunctionKind::LessThan)
        .value("LessThanEqual", ms::IntrinsicFunctionKind::LessThanEqual)
        .value("GreaterThan", ms::IntrinsicFunctionKind::GreaterThan)
        .value("GreaterThanEqual", ms::IntrinsicFunctionKind::GreaterThanEqual)
        .value("Comma", ms::IntrinsicFunctionKind::Comma)
        .value("Parens", ms::IntrinsicFunctionKind::Parens)
        .value("BitwiseNot", ms::IntrinsicFunctionKind::BitwiseNot)
        .value("BitwiseXor", ms::IntrinsicFunctionKind::BitwiseXor)
        .value("BitwiseOr", ms::IntrinsicFunctionKind::BitwiseOr)
        .value("LogicalAnd", ms::IntrinsicFunctionKind::LogicalAnd)
        .value("LogicalOr", ms::IntrinsicFunctionKind::LogicalOr)
        .value("TimesEqual", ms::IntrinsicFunctionKind::TimesEqual)
        .value("PlusEqual", ms::IntrinsicFunctionKind::PlusEqual)
        .value("MinusEqual", ms::IntrinsicFunctionKind::MinusEqual)
        .value("DivEqual", ms::IntrinsicFunctionKind::DivEqual)
        .value("ModEqual", ms::IntrinsicFunctionKind::ModEqual)
        .value("RshEqual", ms::IntrinsicFunctionKind::RshEqual)
        .value("LshEqual", ms::IntrinsicFunctionKind::LshEqual)
        .value("BitwiseAndEqual", ms::IntrinsicFunctionKind::BitwiseAndEqual)
        .value("BitwiseOrEqual", ms::IntrinsicFunctionKind::BitwiseOrEqual)
        .value("BitwiseXorEqual", ms::IntrinsicFunctionKind::BitwiseXorEqual)
        .value("VbaseDtor", ms::IntrinsicFunctionKind::VbaseDtor)
        .value("VecDelDtor", ms::IntrinsicFunctionKind::VecDelDtor)
        .value("DefaultCtorClosure", ms::IntrinsicFunctionKind::DefaultCtorClosure)
        .value("ScalarDelDtor", ms::IntrinsicFunctionKind::ScalarDelDtor)
        .value("VecCtorIter", ms::IntrinsicFunctionKind::VecCtorIter)
        .value("VecDtorIter", ms::IntrinsicFunctionKind::VecDtorIter)
        .value("VecVbaseCtorIter", ms::IntrinsicFunctionKind::VecVbaseCtorIter)
        .value("VdispMap", ms::IntrinsicFunctionKind::VdispMap)
        .value("EHVecCtorIter", ms::IntrinsicFunctionKind::EHVecCtorIter)
        .value("EHVecDtorIter", ms::IntrinsicFunctionKind::EHVecDtorIter)
        .value("EHVecVbaseCtorIter", ms::IntrinsicFunctionKind::EHVecVbaseCtorIter)
        .value("CopyCtorClosure", ms::IntrinsicFunctionKind::CopyCtorClosure)
        .value("LocalVftableCtorClosure", ms::IntrinsicFunctionKind::LocalVftableCtorClosure)
        .value("ArrayNew", ms::IntrinsicFunctionKind::ArrayNew)
        .value("ArrayDelete", ms::IntrinsicFunctionKind::ArrayDelete)
        .value("ManVectorCtorIter", ms::IntrinsicFunctionKind::ManVectorCtorIter)
        .value("ManVectorDtorIter", ms::IntrinsicFunctionKind::ManVectorDtorIter)
        .value("EHVectorCopyCtorIter", ms::IntrinsicFunctionKind::EHVectorCopyCtorIter)
        .value("EHVectorVbaseCopyCtorIter", ms::IntrinsicFunctionKind::EHVectorVbaseCopyCtorIter)
        .value("VectorCopyCtorIter", ms::IntrinsicFunctionKind::VectorCopyCtorIter)
        .value("VectorVbaseCopyCtorIter", ms::IntrinsicFunctionKind::VectorVbaseCopyCtorIter)
        .value("ManVectorVbaseCopyCtorIter", ms::IntrinsicFunctionKind::ManVectorVbaseCopyCtorIter)
        .value("CoAwait", ms::IntrinsicFunctionKind::CoAwait)
        .value("Spaceship", ms::IntrinsicFunctionKind::Spaceship)
        .value("MaxIntrinsic", ms::IntrinsicFunctionKind::MaxIntrinsic);

    // None_ and Unknown are distinct members, so a test for one does not cover the other.
    enumeration(py::enum_<ms::SpecialIntrinsicKind>(m, "SpecialIntrinsicKind"))
        .value("None_", ms::SpecialIntrinsicKind::None)
        .value("Vftable", ms::SpecialIntrinsicKind::Vftable)
        .value("Vbtable", ms::SpecialIntrinsicKind::Vbtable)
        .value("Typeof", ms::SpecialIntrinsicKind::Typeof)
        .value("VcallThunk", ms::SpecialIntrinsicKind::VcallThunk)
        .value("LocalStaticGuard", ms::SpecialIntrinsicKind::LocalStaticGuard)
        .value("StringLiteralSymbol", ms::SpecialIntrinsicKind::StringLiteralSymbol)
        .value("UdtReturning", ms::SpecialIntrinsicKind::UdtReturning)
        .value("Unknown", ms::SpecialIntrinsicKind::Unknown)
        .value("DynamicInitializer", ms::SpecialIntrinsicKind::DynamicInitializer)
        .value("DynamicAtexitDestructor", ms::SpecialIntrinsicKind::DynamicAtexitDestructor)
        .value("RttiTypeDescriptor", ms::SpecialIntrinsicKind::RttiTypeDescriptor)
        .value("RttiBaseClassDescriptor", ms::SpecialIntrinsicKind::RttiBaseClassDescriptor)
        .value("RttiBaseClassArray", ms::SpecialIntrinsicKind::RttiBaseClassArray)
        .value("RttiClassHierarchyDescriptor", ms::SpecialIntrinsicKind::RttiClassHierarchyDescriptor)
        .value("RttiCompleteObjLocator", ms::SpecialIntrinsicKind::RttiCompleteObjLocator)
        .value("LocalVftable", ms::SpecialIntrinsicKind::LocalVftable)
        .value("LocalStaticThreadGuard", ms::SpecialIntrinsicKind::LocalStaticThreadGuard);

    // Bit flags again, hence py::arithmetic: one function can be Public and Virtual at once, 1 |
    // 32 = 33. Such a combination matches no single entry, so test it with `&` rather than by
    // equality or by name.
    enumeration(py::enum_<ms::FuncClass>(m, "FuncClass", py::arithmetic()))
        .value("None_", ms::FC_None)
        .value("Public", ms::FC_Public)
        .value("Protected", ms::FC_Protected)
        .value("Private", ms::FC_Private)
        .value("Global", ms::FC_Global)
        .value("Static", ms::FC_Static)
        .value("Virtual", ms::FC_Virtual)
        .value("Far", ms::FC_Far)
        .value("ExternC", ms::FC_ExternC)
        .value("NoParameterList", ms::FC_NoParameterList)
        .value("VirtualThisAdjust", ms::FC_VirtualThisAdjust)
        .value("VirtualThisAdjustEx", ms::FC_VirtualThisAdjustEx)
        .value("StaticThisAdjust", ms::FC_StaticThisAdjust);

    enumeration(py::enum_<ms::TagKind>(m, "TagKind"))
        .value("Class", ms::TagKind::Class)
        .value("Struct", ms::TagKind::Struct)
        .value("Union", ms::TagKind::Union)
        .value("Enum", ms::TagKind::Enum);

    // The thirteenth class, which fills the last slot of enum_classes.
    enumeration(py::enum_<ms::NodeKind>(m, "NodeKind"))
        .value("Unknown", ms::NodeKind::Unknown)
        .value("Md5Symbol", ms::NodeKind::Md5Symbol)
        .value("PrimitiveType", ms::NodeKind::PrimitiveType)
        .value("FunctionSignature", ms::NodeKind::FunctionSignature)
        .value("Identifier", ms::NodeKind::Identifier)
        .value("NamedIdentifier", ms::NodeKind::NamedIdentifier)
        .value("VcallThunkIdentifier", ms::NodeKind::VcallThunkIdentifier)
        .value("LocalStaticGuardIdentifier", ms::NodeKind::LocalStaticGuardIdentifier)
        .value("IntrinsicFunctionIdentifier", ms::NodeKind::IntrinsicFunctionIdentifier)
        .value("ConversionOperatorIdentifier", ms::NodeKind::ConversionOperatorIdentifier)
        .value("DynamicStructorIdentifier", ms::NodeKind::DynamicStructorIdentifier)
        .value("StructorIdentifier", ms::NodeKind::StructorIdentifier)
        .value("LiteralOperatorIdentifier", ms::NodeKind::LiteralOperatorIdentifier)
        .value("ThunkSignature", ms::NodeKind::ThunkSignature)
        .value("PointerType", ms::NodeKind::PointerType)
        .value("TagType", ms::NodeKind::TagType)
        .value("ArrayType", ms::NodeKind::ArrayType)
        .value("Custom", ms::NodeKind::Custom)
        .value("IntrinsicType", ms::NodeKind::IntrinsicType)
        .value("NodeArray", ms::NodeKind::NodeArray)
        .value("QualifiedName", ms::NodeKind::QualifiedName)
        .value("TemplateParameterReference", ms::NodeKind::TemplateParameterReference)
        .value("EncodedStringLiteral", ms::NodeKind::EncodedStringLiteral)
        .value("IntegerLiteral", ms::NodeKind::IntegerLiteral)
        .value("RttiBaseClassDescriptor", ms::NodeKind::RttiBaseClassDescriptor)
        .value("LocalStaticGuardVariable", ms::NodeKind::LocalStaticGuardVariable)
        .value("FunctionSymbol", ms::NodeKind::FunctionSymbol)
        .value("VariableSymbol", ms::NodeKind::VariableSymbol)
        .value("SpecialTableSymbol", ms::NodeKind::SpecialTableSymbol);
}

} // namespace ravel
