// Identifier nodes: the unqualified pieces of a name.
#include "ravel.h"

namespace ravel {

// Exposes the identifier node classes to Python as read-only views of the C++ fields. The caller
// has already registered the identifier base and passes it in, since pybind11 rejects a class
// whose C++ base is unknown. Each subclass goes through harden before its getters are added, and
// bind_module must call this before plain_getters and seal_classes, which rework and then freeze
// the finished classes.
void bind_identifier_nodes(py::class_<ms::IdentifierNode, ms::Node> &identifier,
                           py::module_ &m) {
    // Defined once on the base; the subclasses below find it by ordinary Python inheritance.
    identifier.def_readonly("template_params", &ms::IdentifierNode::TemplateParams);

    // seal_classes fails the import for a class without a release function distinct from its
    // base's. By manage_ties' count Node has depth 0, IdentifierNode 1 and this class 2; siblings
    // may share a depth.
    harden(py::class_<ms::VcallThunkIdentifierNode, ms::IdentifierNode>(m, "VcallThunkIdentifierNode"))
        .def_readonly("offset_in_vtable", &ms::VcallThunkIdentifierNode::OffsetInVTable);

    using DSIN = ms::DynamicStructorIdentifierNode;
    harden(py::class_<DSIN, ms::IdentifierNode>(m, "DynamicStructorIdentifierNode"))
        .def_readonly("variable", &DSIN::Variable)
        .def_readonly("name", &DSIN::Name)
        .def_readonly("is_destructor", &DSIN::IsDestructor);

    harden(py::class_<ms::NamedIdentifierNode, ms::IdentifierNode>(m, "NamedIdentifierNode"))
        .def_readonly("name", &ms::NamedIdentifierNode::Name);

    harden(py::class_<ms::IntrinsicFunctionIdentifierNode, ms::IdentifierNode>(
               m, "IntrinsicFunctionIdentifierNode"))
        .def_readonly("operator", &ms::IntrinsicFunctionIdentifierNode::Operator);

    harden(py::class_<ms::LiteralOperatorIdentifierNode, ms::IdentifierNode>(
               m, "LiteralOperatorIdentifierNode"))
        .def_readonly("name", &ms::LiteralOperatorIdentifierNode::Name);

    using LSGIN = ms::LocalStaticGuardIdentifierNode;
    harden(py::class_<LSGIN, ms::IdentifierNode>(m, "LocalStaticGuardIdentifierNode"))
        .def_readonly("is_thread", &LSGIN::IsThread)
        .def_readonly("scope_index", &LSGIN::ScopeIndex);

    harden(py::class_<ms::ConversionOperatorIdentifierNode, ms::IdentifierNode>(
               m, "ConversionOperatorIdentifierNode"))
        .def_readonly("target_type", &ms::ConversionOperatorIdentifierNode::TargetType);

    using SIN = ms::StructorIdentifierNode;
    // The trailing underscore keeps the attribute usable with dot syntax, as class is a Python
    // keyword.
    harden(py::class_<SIN, ms::IdentifierNode>(m, "StructorIdentifierNode"))
        .def_readonly("class_", &SIN::Class)
        .def_readonly("is_destructor", &SIN::IsDestructor);

    using RBCDN = ms::RttiBaseClassDescriptorNode;
    harden(py::class_<RBCDN, ms::IdentifierNode>(m, "RttiBaseClassDescriptorNode"))
        .def_readonly("nv_offset", &RBCDN::NVOffset)
        .def_readonly("vbptr_offset", &RBCDN::VBPtrOffset)
        .def_readonly("vbtable_offset", &RBCDN::VBTableOffset)
        .def_readonly("flags", &RBCDN::Flags);
}

} // namespace ravel
