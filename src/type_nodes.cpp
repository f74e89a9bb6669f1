// Type nodes: built-in types, function and thunk signatures, pointers, tags,
// arrays and custom types.
#include "ravel.h"

namespace ravel {

// Registers the type node classes, bases before derived ones, and gives them read-only properties
// over the C++ members. Each class goes through harden first, while it has no instances or
// subclasses yet. Node pointers read as objects that keep the one they were read from alive.
void bind_type_nodes(py::module_ &m) {
    // Comes first because the other node classes here derive from it, directly or through
    // FunctionSignatureNode, and so inherit qualifiers.
    harden(py::class_<ms::TypeNode, ms::Node>(m, "TypeNode"))
        .def_readonly("qualifiers", &ms::TypeNode::Quals);

    harden(py::class_<ms::PrimitiveTypeNode, ms::TypeNode>(m, "PrimitiveTypeNode"))
        .def_readonly("primitive_kind", &ms::PrimitiveTypeNode::PrimKind);

    using FSN = ms::FunctionSignatureNode;
    // Reading params builds a new list each time, or gives None for a null array, so changing that
    // list leaves the tree as it was.
    harden(py::class_<FSN, ms::TypeNode>(m, "FunctionSignatureNode"))
        .def_readonly("affinity", &FSN::Affinity)
        .def_readonly("call_convention", &FSN::CallConvention)
        .def_readonly("function_class", &FSN::FunctionClass)
        .def_readonly("ref_qualifier", &FSN::RefQualifier)
        .def_readonly("return_type", &FSN::ReturnType)
        .def_readonly("variadic", &FSN::IsVariadic)
        .def_readonly("params", &FSN::Params)
        .def_readonly("noexcept", &FSN::IsNoexcept);

    using TSN = ms::ThunkSignatureNode;
    auto thunk_signature = harden(py::class_<TSN, FSN>(m, "ThunkSignatureNode"));
    // Scoped in the thunk class, and registered before this_adjust so that
    // the property's signature names it.
    using Adjustor = TSN::ThisAdjustor;
    harden(py::class_<Adjustor>(thunk_signature, "ThisAdjustor"))
        .def_readonly("static_offset", &Adjustor::StaticOffset)
        .def_readonly("vbptr_offset", &Adjustor::VBPtrOffset)
        .def_readonly("vboffset_offset", &Adjustor::VBOffsetOffset)
        .def_readonly("vtordisp_offset", &Adjustor::VtordispOffset);
    // The adjustor is held by value in the thunk node: the object read refers to storage inside it
    // rather than to a copy.
    thunk_signature.def_readonly("this_adjust", &TSN::ThisAdjust);

    using PTN = ms::PointerTypeNode;
    // A null class_parent reads as None.
    harden(py::class_<PTN, ms::TypeNode>(m, "PointerTypeNode"))
        .def_readonly("affinity", &PTN::Affinity)
        .def_readonly("class_parent", &PTN::ClassParent)
        .def_readonly("pointee", &PTN::Pointee);

    harden(py::class_<ms::TagTypeNode, ms::TypeNode>(m, "TagTypeNode"))
        .def_readonly("qualified_name", &ms::TagTypeNode::QualifiedName)
        .def_readonly("tag", &ms::TagTypeNode::Tag);

    // Like params, dimensions goes through the NodeArrayNode caster.
    harden(py::class_<ms::ArrayTypeNode, ms::TypeNode>(m, "ArrayTypeNode"))
        .def_readonly("dimensions", &ms::ArrayTypeNode::Dimensions)
        .def_readonly("element_type", &ms::ArrayTypeNode::ElementType);

    harden(py::class_<ms::CustomTypeNode, ms::TypeNode>(m, "CustomTypeNode"))
        .def_readonly("identifier", &ms::CustomTypeNode::Identifier);
}

} // namespace ravel
