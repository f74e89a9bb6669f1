"""Module-wide structure: the node classes, their bases and order, and every
property with the signature text that pybind11 writes into its getter.

pybind11 fixes a signature when the function is defined; a class registered
too late shows up there as a raw C++ type name. These checks walk the whole
module so that a reordering anywhere is caught.
"""
import re

import pytest

# The node classes in registration order, with their one base.
NODE_CLASSES = [
    ("Node", None),
    ("QualifiedNameNode", "Node"),
    ("IdentifierNode", "Node"),
    ("SymbolNode", "Node"),
    ("VariableSymbolNode", "SymbolNode"),
    ("TypeNode", "Node"),
    ("PrimitiveTypeNode", "TypeNode"),
    ("FunctionSignatureNode", "TypeNode"),
    ("ThunkSignatureNode", "FunctionSignatureNode"),
    ("PointerTypeNode", "TypeNode"),
    ("TagTypeNode", "TypeNode"),
    ("ArrayTypeNode", "TypeNode"),
    ("CustomTypeNode", "TypeNode"),
    ("VcallThunkIdentifierNode", "IdentifierNode"),
    ("DynamicStructorIdentifierNode", "IdentifierNode"),
    ("NamedIdentifierNode", "IdentifierNode"),
    ("IntrinsicFunctionIdentifierNode", "IdentifierNode"),
    ("LiteralOperatorIdentifierNode", "IdentifierNode"),
    ("LocalStaticGuardIdentifierNode", "IdentifierNode"),
    ("ConversionOperatorIdentifierNode", "IdentifierNode"),
    ("StructorIdentifierNode", "IdentifierNode"),
    ("RttiBaseClassDescriptorNode", "IdentifierNode"),
    ("TemplateParameterReferenceNode", "Node"),
    ("IntegerLiteralNode", "Node"),
    ("SpecialTableSymbolNode", "SymbolNode"),
    ("LocalStaticGuardVariableNode", "SymbolNode"),
    ("EncodedStringLiteralNode", "SymbolNode"),
    ("FunctionSymbolNode", "SymbolNode"),
]

ENUMS = ["Qualifiers", "StorageClass", "PointerAffinity", "FunctionRefQualifier", "CallingConv",
         "ReferenceKind", "PrimitiveKind", "CharKind", "IntrinsicFunctionKind",
         "SpecialIntrinsicKind", "FuncClass", "TagKind", "NodeKind"]

NODE_LIST = "list[{M}.Node]"

# Every property each class defines itself, in definition order, with the
# result type its getter's signature declares ("{M}" is the module's name).
PROPERTIES = {
    "Node": [("kind", "{M}.NodeKind")],
    "QualifiedNameNode": [("components", NODE_LIST)],
    "IdentifierNode": [("template_params", NODE_LIST)],
    "SymbolNode": [("name", "{M}.QualifiedNameNode")],
    "VariableSymbolNode": [("storage_class", "{M}.StorageClass"), ("type", "{M}.TypeNode")],
    "TypeNode": [("qualifiers", "{M}.Qualifiers")],
    "PrimitiveTypeNode": [("primitive_kind", "{M}.PrimitiveKind")],
    "FunctionSignatureNode": [
        ("affinity", "{M}.PointerAffinity"),
        ("call_convention", "{M}.CallingConv"),
        ("function_class", "{M}.FuncClass"),
        ("ref_qualifier", "{M}.FunctionRefQualifier"),
        ("return_type", "{M}.TypeNode"),
        ("variadic", "bool"),
        ("params", NODE_LIST),
        ("noexcept", "bool"),
    ],
    "ThunkSignatureNode": [("this_adjust", "{M}.ThunkSignatureNode.ThisAdjustor")],
    "ThunkSignatureNode.ThisAdjustor": [
        ("static_offset", "int"),
        ("vbptr_offset", "int"),
        ("vboffset_offset", "int"),
        ("vtordisp_offset", "int"),
    ],
    "PointerTypeNode": [
        ("affinity", "{M}.PointerAffinity"),
        ("class_parent", "{M}.QualifiedNameNode"),
        ("pointee", "{M}.TypeNode"),
    ],
    "TagTypeNode": [("qualified_name", "{M}.QualifiedNameNode"), ("tag", "{M}.TagKind")],
    "ArrayTypeNode": [("dimensions", NODE_LIST), ("element_type", "{M}.TypeNode")],
    "CustomTypeNode": [("identifier", "{M}.IdentifierNode")],
    "VcallThunkIdentifierNode": [("offset_in_vtable", "int")],
    "DynamicStructorIdentifierNode": [
        ("variable", "{M}.VariableSymbolNode"),
        ("name", "{M}.QualifiedNameNode"),
        ("is_destructor", "bool"),
    ],
    "NamedIdentifierNode": [("name", "str")],
    "IntrinsicFunctionIdentifierNode": [("operator", "{M}.IntrinsicFunctionKind")],
    "LiteralOperatorIdentifierNode": [("name", "str")],
    "LocalStaticGuardIdentifierNode": [("is_thread", "bool"), ("scope_index", "int")],
    "ConversionOperatorIdentifierNode": [("target_type", "{M}.TypeNode")],
    "StructorIdentifierNode": [("class_", "{M}.IdentifierNode"), ("is_destructor", "bool")],
    "RttiBaseClassDescriptorNode": [
        ("nv_offset", "int"),
        ("vbptr_offset", "int"),
        ("vbtable_offset", "int"),
        ("flags", "int"),
    ],
    "TemplateParameterReferenceNode": [
        ("symbol", "{M}.SymbolNode"),
        ("thunk_offset_count", "int"),
        ("ThunkOffsets", "Annotated[List[int], FixedSize(3)]"),
        ("affinity", "{M}.PointerAffinity"),
        ("is_member_pointer", "bool"),
    ],
    "IntegerLiteralNode": [("value", "int"), ("negative", "bool")],
    "SpecialTableSymbolNode": [("target_name", "{M}.QualifiedNameNode"),
                               ("qualifiers", "{M}.Qualifiers")],
    "LocalStaticGuardVariableNode": [("visible", "bool")],
    "EncodedStringLiteralNode": [
        ("decoded_string", "str"),
        ("truncated", "bool"),
        ("char_kind", "{M}.CharKind"),
    ],
    "FunctionSymbolNode": [("signature", "{M}.FunctionSignatureNode")],
}

TABLE = [(cls, prop, result) for cls, props in PROPERTIES.items() for prop, result in props]


def lookup(m, qualname):
    obj = m
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def module_classes(m):
    """(qualified name, class) of every class the module defines, nested ones included."""
    found = []

    def visit(prefix, owner):
        for name, value in vars(owner).items():
            if isinstance(value, type) and value.__module__ == m.__name__:
                qualname = f"{prefix}{name}"
                found.append((qualname, value))
                visit(qualname + ".", value)

    visit("", m)
    return found


def own_properties(cls):
    return [(name, value) for name, value in vars(cls).items() if isinstance(value, property)]


# --- classes --------------------------------------------------------------------

def test_node_classes_in_registration_order(m):
    names = [name for name, value in vars(m).items() if isinstance(value, type)]
    node_names = [name for name in names if issubclass(getattr(m, name), m.Node)]
    assert node_names == [name for name, _ in NODE_CLASSES]
    # Enumerations first, Demangler last; the symbol classes sit between
    # IntegerLiteralNode and Demangler.
    assert names == ENUMS + node_names + ["Demangler"]
    assert names.index("IntegerLiteralNode") + 5 == names.index("Demangler")


@pytest.mark.parametrize("name, base", NODE_CLASSES)
def test_node_class_base_and_names(m, name, base):
    cls = getattr(m, name)
    expected = m.Node.__bases__ if base is None else (getattr(m, base),)
    assert cls.__bases__ == expected
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == m.__name__
    # No dynamic attributes: the class makes no room for an instance __dict__.
    assert "__dict__" not in vars(cls)


def test_root_base_is_the_binding_librarys(m):
    (base,) = m.Node.__bases__
    assert base.__name__ == "pybind11_object"


def test_every_module_class_is_accounted_for(m):
    expected = {name for name, _ in NODE_CLASSES} | set(ENUMS) | {
        "Demangler", "ThunkSignatureNode.ThisAdjustor"}
    assert {name for name, _ in module_classes(m)} == expected


# --- properties ---------------------------------------------------------------------

def test_property_table_matches_the_classes(m):
    for qualname, props in PROPERTIES.items():
        cls = lookup(m, qualname)
        assert [name for name, _ in own_properties(cls)] == [p for p, _ in props], qualname
    # No other class defines node properties of its own.
    for qualname, cls in module_classes(m):
        if qualname not in PROPERTIES and qualname not in ENUMS and qualname != "Demangler":
            assert own_properties(cls) == [], qualname


@pytest.mark.parametrize("qualname, prop, result", TABLE,
                         ids=[f"{c}.{p}" for c, p, _ in TABLE])
def test_property_is_read_only_with_signature(m, qualname, prop, result):
    cls = lookup(m, qualname)
    attr = vars(cls)[prop]
    assert type(attr) is property
    assert attr.fset is None
    assert attr.fdel is None
    assert not attr.__doc__
    # The getter of kind comes from an accessor, which pybind11 types without
    # the method marker, so its argument is arg0.
    arg = "arg0" if (qualname, prop) == ("Node", "kind") else "self"
    M = m.__name__
    expected = f"({arg}: {M}.{qualname}) -> {result.format(M=M)}"
    assert attr.fget.__doc__ == expected + "\n"


def test_node_str_signature(m):
    assert m.Node.__str__.__doc__ == f"__str__(self: {m.__name__}.Node) -> str\n"


# --- docstrings ---------------------------------------------------------------------

# What a C++ type name looks like when pybind11 writes one for a type that was
# not registered in time.
RAW_CXX = re.compile(
    r"::|llvm|ms_demangle|\bstd\b|NodeArrayNode|(?<!ThunkSignatureNode\.)ThisAdjustor"
    r"|string_view|\b(?:u?int\d+_t|size_t)\b|[&*]\s*[,)\]]")


def docstrings(m):
    """(where, text) of every docstring that the module's classes and functions carry."""
    for qualname, cls in module_classes(m):
        if isinstance(cls.__doc__, str):
            yield qualname, cls.__doc__
        for name, value in vars(cls).items():
            if isinstance(value, type):
                continue
            where = f"{qualname}.{name}"
            fget = getattr(value, "fget", None)
            for suffix, obj in (("", value), (".fget", fget), (".fset", getattr(value, "fset", None))):
                if obj is None or isinstance(obj, (str, dict)):
                    continue
                doc = getattr(obj, "__doc__", None)
                if isinstance(doc, str):
                    yield where + suffix, doc


def test_no_raw_cxx_type_names_in_docstrings(m):
    seen = list(docstrings(m))
    # The walk reaches every getter: at least one docstring per property.
    assert len([w for w, _ in seen if w.endswith(".fget")]) >= len(TABLE)
    bad = [(where, doc) for where, doc in seen if RAW_CXX.search(doc)]
    assert bad == []


def test_raw_cxx_pattern_catches_unregistered_types():
    # Texts pybind11 writes for types it does not know.
    for text in ("(self: _ravel.X) -> llvm::ms_demangle::TypeNode",
                 "(self: _ravel.X) -> ThisAdjustor",
                 "(self: _ravel.X) -> NodeArrayNode *",
                 "(self: _ravel.X) -> std::string_view"):
        assert RAW_CXX.search(text), text
    assert not RAW_CXX.search("(self: _ravel.ThunkSignatureNode) -> "
                              "_ravel.ThunkSignatureNode.ThisAdjustor")
