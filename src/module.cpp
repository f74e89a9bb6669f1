// Entry point, module body and the core node classes.
#include "guard.h"
#include "ravel.h"

#include <pybind11/stl.h>

#include <array>

#ifndef RAVEL_MODULE_NAME
#error "RAVEL_MODULE_NAME must name the module (_ravel or _ravel_d)"
#endif

namespace ravel {

std::string node_to_string(const ms::Node &node) { return guarded_to_string(node); }

namespace {

// The kind accessor, reached through a reference: pybind11 would adapt the
// member function itself to take `const Node *`, which it fills with null
// when the getter is called with None.
ms::NodeKind node_kind(const ms::Node &node) { return node.kind(); }

// The demangler sets only the first ThunkOffsetCount entries; the others are
// arena memory that nothing wrote, so they read as 0.
std::array<int64_t, 3> thunk_offsets(const ms::TemplateParameterReferenceNode &node) {
    std::array<int64_t, 3> offsets{};
    int count = node.ThunkOffsetCount;
    for (int i = 0; i < count && i < 3; ++i)
        offsets[static_cast<size_t>(i)] = node.ThunkOffsets[static_cast<size_t>(i)];
    return offsets;
}

} // namespace

void bind_module(py::module_ &m) {
    m.doc() = "Internal module to interface with llvm::ms_demangle";
    m.attr("__version__") = "0.0.1";

    bind_enums(m);

    auto node = harden(py::class_<ms::Node>(m, "Node"));
    node.def_property_readonly("kind", &node_kind).def("__str__", &node_to_string);

    auto qualified_name = harden(py::class_<ms::QualifiedNameNode, ms::Node>(m, "QualifiedNameNode"));
    auto identifier = harden(py::class_<ms::IdentifierNode, ms::Node>(m, "IdentifierNode"));
    auto symbol = harden(py::class_<ms::SymbolNode, ms::Node>(m, "SymbolNode"));
    auto variable_symbol =
        harden(py::class_<ms::VariableSymbolNode, ms::SymbolNode>(m, "VariableSymbolNode"));

    bind_type_nodes(m);
    bind_identifier_nodes(identifier, m);

    qualified_name.def_readonly("components", &ms::QualifiedNameNode::Components);

    using TPRN = ms::TemplateParameterReferenceNode;
    auto template_parameter_reference =
        harden(py::class_<TPRN, ms::Node>(m, "TemplateParameterReferenceNode"));
    template_parameter_reference.def_readonly("symbol", &TPRN::Symbol)
        .def_readonly("thunk_offset_count", &TPRN::ThunkOffsetCount)
        .def_property_readonly("ThunkOffsets", py::cpp_function(&thunk_offsets,
                                                                py::is_method(template_parameter_reference)))
        .def_readonly("affinity", &TPRN::Affinity)
        .def_readonly("is_member_pointer", &TPRN::IsMemberPointer);

    harden(py::class_<ms::IntegerLiteralNode, ms::Node>(m, "IntegerLiteralNode"))
        .def_readonly("value", &ms::IntegerLiteralNode::Value)
        .def_readonly("negative", &ms::IntegerLiteralNode::IsNegative);

    bind_symbol_nodes(symbol, variable_symbol, m);

    bind_demangler(m);
#ifndef RAVEL_NO_FAST_PATHS
    install_fast_paths(m);
#endif
    seal_classes(m);

    m.attr("__version__") = "\"0.0.1\"";
}

} // namespace ravel

PYBIND11_MODULE(RAVEL_MODULE_NAME, m) { ravel::bind_module(m); }
