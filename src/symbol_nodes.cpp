// Symbol nodes: the roots that parse returns, and symbols nested in a tree.
#include "ravel.h"

namespace ravel {

// Finishes the two symbol classes it is handed and registers four more below SymbolNode. Each new
// class passes through harden before it gets its properties, and its base must already be
// registered, since pybind11 refuses an unknown one. The properties read C++ members and allow no
// assignment.
void bind_symbol_nodes(py::class_<ms::SymbolNode, ms::Node> &symbol,
                       py::class_<ms::VariableSymbolNode, ms::SymbolNode> &variable_symbol,
                       py::module_ &m) {
    symbol.def_readonly("name", &ms::SymbolNode::Name);

    using STSN = ms::SpecialTableSymbolNode;
    harden(py::class_<STSN, ms::SymbolNode>(m, "SpecialTableSymbolNode"))
        .def_readonly("target_name", &STSN::TargetName)
        .def_readonly("qualifiers", &STSN::Quals);

    harden(py::class_<ms::LocalStaticGuardVariableNode, ms::SymbolNode>(
               m, "LocalStaticGuardVariableNode"))
        .def_readonly("visible", &ms::LocalStaticGuardVariableNode::IsVisible);

    using ESLN = ms::EncodedStringLiteralNode;
    harden(py::class_<ESLN, ms::SymbolNode>(m, "EncodedStringLiteralNode"))
        .def_readonly("decoded_string", &ESLN::DecodedString)
        .def_readonly("truncated", &ESLN::IsTruncated)
        .def_readonly("char_kind", &ESLN::Char);

    // A null type reads as None; otherwise the object gets the most derived registered class, for
    // example PointerTypeNode.
    variable_symbol.def_readonly("storage_class", &ms::VariableSymbolNode::SC)
        .def_readonly("type", &ms::VariableSymbolNode::Type);

    harden(py::class_<ms::FunctionSymbolNode, ms::SymbolNode>(m, "FunctionSymbolNode"))
        .def_readonly("signature", &ms::FunctionSymbolNode::Signature);
}

} // namespace ravel
