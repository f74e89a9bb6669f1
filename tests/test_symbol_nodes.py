"""Symbol nodes: the root that parse returns for each kind of mangled name, and
the properties of the symbol classes.

Every expected rendering below is llvm-undname's (LLVM 19) output for the name.
"""
import gc

import pytest

from conftest import demangle


# One row per kind of special name, then the names that have none.
# (mangled, rendering, special kind, root class, expectations)
# Expectations: "components" (count; None for no name), "last" (class of the
# last component), "type" (class or None), "storage_class", "signature",
# "target_name" (rendering or None).
ROOTS = [
    (".?AUBase@@", "struct Base `RTTI Type Descriptor Name'", None, "VariableSymbolNode",
     dict(components=1, last="NamedIdentifierNode", type="TagTypeNode", storage_class="None_")),
    ("??@a6a285da2eea70dba6b578022be61d81@", "??@a6a285da2eea70dba6b578022be61d81@", None,
     "SymbolNode", dict(components=1, last="NamedIdentifierNode")),
    ("??_7Base@@6B@", "const Base::`vftable'", "Vftable", "SpecialTableSymbolNode",
     dict(components=2, last="NamedIdentifierNode", target_name=None)),
    ("??_8Middle2@@7B@", "const Middle2::`vbtable'", "Vbtable", "SpecialTableSymbolNode",
     dict(components=2, last="NamedIdentifierNode", target_name=None)),
    ("??_SBase@@6B@", "const Base::`local vftable'", "LocalVftable", "SpecialTableSymbolNode",
     dict(components=2, last="NamedIdentifierNode", target_name=None)),
    ("??_R4Base@@6B@", "const Base::`RTTI Complete Object Locator'", "RttiCompleteObjLocator",
     "SpecialTableSymbolNode", dict(components=2, last="NamedIdentifierNode", target_name=None)),
    ("??_B?1??getS@@YAAAUS@@XZ@51", "`struct S & __cdecl getS(void)'::`2'::`local static guard'{2}",
     "LocalStaticGuard", "LocalStaticGuardVariableNode",
     dict(components=2, last="LocalStaticGuardIdentifierNode")),
    ("??__J?1??f@@YAAAUS@@XZ@51",
     "`struct S & __cdecl f(void)'::`2'::`local static thread guard'{2}",
     "LocalStaticThreadGuard", "LocalStaticGuardVariableNode",
     dict(components=2, last="LocalStaticGuardIdentifierNode")),
    ("??_C@_02PCEFGMJL@hi?$AA@", '"hi"', "StringLiteralSymbol", "EncodedStringLiteralNode",
     dict(components=None)),
    ("??_9Base@@$B7AA", "[thunk]: __cdecl Base::`vcall'{8, {flat}}", "VcallThunk",
     "FunctionSymbolNode",
     dict(components=2, last="VcallThunkIdentifierNode", signature="ThunkSignatureNode")),
    ("??_R0?AUBase@@@8", "struct Base `RTTI Type Descriptor'", "RttiTypeDescriptor",
     "VariableSymbolNode",
     dict(components=1, last="NamedIdentifierNode", type="TagTypeNode", storage_class="None_")),
    ("??_R1A@?0A@EA@Base@@8", "Base::`RTTI Base Class Descriptor at (0, -1, 0, 64)'",
     "RttiBaseClassDescriptor", "VariableSymbolNode",
     dict(components=2, last="RttiBaseClassDescriptorNode", type=None, storage_class="None_")),
    ("??_R2Base@@8", "Base::`RTTI Base Class Array'", "RttiBaseClassArray", "VariableSymbolNode",
     dict(components=2, last="NamedIdentifierNode", type=None, storage_class="None_")),
    ("??_R3Base@@8", "Base::`RTTI Class Hierarchy Descriptor'", "RttiClassHierarchyDescriptor",
     "VariableSymbolNode",
     dict(components=2, last="NamedIdentifierNode", type=None, storage_class="None_")),
    ("??__EFoo@@YAXXZ", "void __cdecl `dynamic initializer for 'Foo''(void)",
     "DynamicInitializer", "FunctionSymbolNode",
     dict(components=1, last="DynamicStructorIdentifierNode", signature="FunctionSignatureNode")),
    ("??__FFoo@@YAXXZ", "void __cdecl `dynamic atexit destructor for 'Foo''(void)",
     "DynamicAtexitDestructor", "FunctionSymbolNode",
     dict(components=1, last="DynamicStructorIdentifierNode", signature="FunctionSignatureNode")),
    # The demangler does not support these two.
    ("??_AFoo@@YAXXZ", None, "Typeof", None, None),
    ("??_PFoo@@YAXXZ", None, "UdtReturning", None, None),
    ("?x@@3HA", "int x", None, "VariableSymbolNode",
     dict(components=1, last="NamedIdentifierNode", type="PrimitiveTypeNode",
          storage_class="Global")),
    ("?f@@YAXXZ", "void __cdecl f(void)", None, "FunctionSymbolNode",
     dict(components=1, last="NamedIdentifierNode", signature="FunctionSignatureNode")),
    ("?f@C@@W3AEXXZ", "[thunk]: public: virtual void __thiscall C::f`adjustor{4}'(void)", None,
     "FunctionSymbolNode",
     dict(components=2, last="NamedIdentifierNode", signature="ThunkSignatureNode")),
    ("?f@C@@$4PPPPPPPM@3AEXXZ",
     "[thunk]: public: virtual void __thiscall C::f`vtordisp{-4, 4}'(void)", None,
     "FunctionSymbolNode",
     dict(components=2, last="NamedIdentifierNode", signature="ThunkSignatureNode")),
]


def test_root_table_covers_every_kind_of_special_name(m):
    kinds = {row[2] for row in ROOTS if row[2] is not None}
    # None_ is no special name; the demangler never reports Unknown.
    assert kinds == set(m.SpecialIntrinsicKind.__members__) - {"None_", "Unknown"}


@pytest.mark.parametrize("name, rendering, special, cls, expect", ROOTS,
                         ids=[row[0] for row in ROOTS])
def test_root_class(m, name, rendering, special, cls, expect):
    d = m.Demangler()
    root = d.parse(name)
    if cls is None:
        assert root is None
        assert d.error is True
        return
    assert not d.error
    assert str(root) == rendering
    # Exactly the most derived class, never a base.
    assert type(root) is getattr(m, cls)
    assert isinstance(root, m.SymbolNode)

    qn = root.name
    if expect["components"] is None:
        assert qn is None
    else:
        assert type(qn) is m.QualifiedNameNode
        components = qn.components
        assert len(components) == expect["components"]
        assert type(components[-1]) is getattr(m, expect["last"])
    if "type" in expect:
        t = root.type
        assert (None if t is None else type(t).__name__) == expect["type"]
    if "storage_class" in expect:
        assert root.storage_class == getattr(m.StorageClass, expect["storage_class"])
    if "signature" in expect:
        assert type(root.signature) is getattr(m, expect["signature"])
    if "target_name" in expect:
        target = root.target_name
        assert (None if target is None else str(target)) == expect["target_name"]


# --- hashed names -------------------------------------------------------------

@pytest.mark.parametrize("name, text", [
    ("??@a6a285da2eea70dba6b578022be61d81@", "??@a6a285da2eea70dba6b578022be61d81@"),
    ("??@a6a285da2eea70dba6b578022be61d81@??_R4@", "??@a6a285da2eea70dba6b578022be61d81@??_R4@"),
])
def test_hashed_name(m, name, text):
    root = demangle(m, name, text)
    assert type(root) is m.SymbolNode
    assert root.kind == m.NodeKind.Md5Symbol
    (ident,) = root.name.components
    assert type(ident) is m.NamedIdentifierNode
    assert ident.name == text


# --- string literals ------------------------------------------------------------

WIDE_32 = "?$AA0?$AA1?$AA2?$AA3?$AA4?$AA5?$AA6?$AA7?$AA8?$AA9" * 3 + "?$AAA?$AAB"


@pytest.mark.parametrize("name, rendering, char_kind, truncated, text", [
    ("??_C@_02PCEFGMJL@hi?$AA@", '"hi"', "Char", False, "hi"),
    ("??_C@_01CNACBAHC@?$PP?$AA@", '"\\xFF"', "Char", False, "\\xFF"),
    ("??_C@_0CF@LABBIIMO@012345678901234567890123456789AB@",
     '"012345678901234567890123456789AB"...', "Char", True, "012345678901234567890123456789AB"),
    ("??_C@_13KDLDGPGJ@?$AA?7?$AA?$AA@", 'L"\\t"', "Wchar", False, "\\t"),
    ("??_C@_1EK@KFPEBLPK@" + WIDE_32 + "@", 'L"012345678901234567890123456789AB"...', "Wchar",
     True, "012345678901234567890123456789AB"),
    ("??_C@_05OMLEGLOC@h?$AAi?$AA?$AA?$AA@", 'u"hi"', "Char16", False, "hi"),
    ("??_C@_0M@GFNAJIPG@h?$AA?$AA?$AAi?$AA?$AA?$AA?$AA?$AA?$AA?$AA@", 'U"hi"', "Char32", False,
     "hi"),
    ("??_C@_0JE@IMHFEDAA@0?$AA?$AA?$AA1?$AA?$AA?$AA2?$AA?$AA?$AA3?$AA?$AA?$AA4?$AA?$AA?$AA5?$AA"
     "?$AA?$AA6?$AA?$AA?$AA7?$AA?$AA?$AA@", 'U"01234567"...', "Char32", True, "01234567"),
])
def test_string_literal(m, name, rendering, char_kind, truncated, text):
    root = demangle(m, name, rendering)
    assert type(root) is m.EncodedStringLiteralNode
    assert root.kind == m.NodeKind.EncodedStringLiteral
    assert root.name is None
    assert root.truncated is truncated
    kind = root.char_kind
    assert type(kind) is m.CharKind
    assert kind == getattr(m.CharKind, char_kind)
    assert kind is not getattr(m.CharKind, char_kind)
    assert root.char_kind is kind
    decoded = root.decoded_string
    assert decoded == text
    assert decoded.isascii()
    # A new str on every read.
    assert root.decoded_string is not decoded


# --- variables ------------------------------------------------------------------

@pytest.mark.parametrize("name, rendering, storage", [
    ("?x@A@@0HA", "private: static int A::x", "PrivateStatic"),
    ("?x@A@@1HA", "protected: static int A::x", "ProtectedStatic"),
    ("?x@A@@2HA", "public: static int A::x", "PublicStatic"),
    ("?x@@3HA", "int x", "Global"),
    ("?x@?1??f@@YAXXZ@4HA", "int `void __cdecl f(void)'::`2'::x", "FunctionLocalStatic"),
])
def test_storage_class(m, name, rendering, storage):
    root = demangle(m, name, rendering)
    assert type(root) is m.VariableSymbolNode
    sc = root.storage_class
    member = getattr(m.StorageClass, storage)
    assert type(sc) is m.StorageClass
    assert sc == member
    assert sc is not member
    assert root.storage_class is sc
    t = root.type
    assert type(t) is m.PrimitiveTypeNode
    assert t.primitive_kind == m.PrimitiveKind.Int
    assert root.type is t


def test_enumeration_field_keeps_its_node_alive(m):
    sc = m.Demangler().parse("?x@A@@1HA").storage_class
    gc.collect()
    for _ in range(50):
        m.Demangler().parse("?y@B@@3NA")
    assert sc == m.StorageClass.ProtectedStatic
    assert int(sc) == 2


# --- special tables -------------------------------------------------------------

@pytest.mark.parametrize("name, rendering, target", [
    ("??_7Base@@6B@", "const Base::`vftable'", None),
    ("??_7A@B@@6BC@D@@@", "const B::A::`vftable'{for `D::C'}", "D::C"),
    ("??_8Middle2@@7B@", "const Middle2::`vbtable'", None),
    ("??_8A@@7BB@@@", "const A::`vbtable'{for `B'}", "B"),
    ("??_R4A@@6BB@@@", "const A::`RTTI Complete Object Locator'{for `B'}", "B"),
    ("??_SA@@6BB@@@", "const A::`local vftable'{for `B'}", "B"),
])
def test_special_table(m, name, rendering, target):
    root = demangle(m, name, rendering)
    assert type(root) is m.SpecialTableSymbolNode
    assert root.kind == m.NodeKind.SpecialTableSymbol
    tn = root.target_name
    if target is None:
        assert tn is None
    else:
        assert type(tn) is m.QualifiedNameNode
        assert str(tn) == target
        assert root.target_name is tn
    q = root.qualifiers
    assert type(q) is m.Qualifiers
    assert q == m.Qualifiers.Const
    assert q is not m.Qualifiers.Const
    assert root.qualifiers is q


# --- local static guards ----------------------------------------------------------

@pytest.mark.parametrize("name, rendering, visible, is_thread, scope_index", [
    ("??_B?1??f@@YAXXZ@51", "`void __cdecl f(void)'::`2'::`local static guard'{2}",
     True, False, 2),
    ("??_B?1??f@@YAXXZ@4IA", "`void __cdecl f(void)'::`2'::`local static guard'",
     False, False, 0),
    ("??__J?1??f@@YAXXZ@51", "`void __cdecl f(void)'::`2'::`local static thread guard'{2}",
     True, True, 2),
    ("??__J?1??f@@YAXXZ@4IA", "`void __cdecl f(void)'::`2'::`local static thread guard'",
     False, True, 0),
    ("??_B?1??f@@YAXXZ@5PPPPPPPP@",
     "`void __cdecl f(void)'::`2'::`local static guard'{4294967295}", True, False, 2**32 - 1),
])
def test_local_static_guard(m, name, rendering, visible, is_thread, scope_index):
    root = demangle(m, name, rendering)
    assert type(root) is m.LocalStaticGuardVariableNode
    assert root.kind == m.NodeKind.LocalStaticGuardVariable
    assert root.visible is visible
    guard = root.name.components[-1]
    assert type(guard) is m.LocalStaticGuardIdentifierNode
    assert guard.is_thread is is_thread
    assert guard.scope_index == scope_index


# --- SymbolNode.name ----------------------------------------------------------------

def test_name_is_inherited_from_symbol_node(m):
    assert "name" in vars(m.SymbolNode)
    for cls in ("SpecialTableSymbolNode", "LocalStaticGuardVariableNode",
                "EncodedStringLiteralNode", "VariableSymbolNode", "FunctionSymbolNode"):
        assert "name" not in vars(getattr(m, cls)), cls
        assert getattr(m, cls).name is m.SymbolNode.name
    for name in ("??_7Base@@6B@", "??_B?1??f@@YAXXZ@51", "?x@@3HA", "?f@@YAXXZ",
                 "??@a6a285da2eea70dba6b578022be61d81@"):
        root = m.Demangler().parse(name)
        qn = root.name
        assert type(qn) is m.QualifiedNameNode
        assert root.name is qn
        assert str(root).find(str(qn)) >= 0


@pytest.mark.parametrize("cls", ["SymbolNode", "SpecialTableSymbolNode",
                                 "LocalStaticGuardVariableNode", "EncodedStringLiteralNode",
                                 "VariableSymbolNode", "FunctionSymbolNode"])
def test_symbol_classes_cannot_be_constructed(m, cls):
    with pytest.raises(TypeError) as info:
        getattr(m, cls)()
    assert str(info.value) == f"{m.__name__}.{cls}: No constructor defined!"


def test_symbol_properties_are_read_only(m):
    root = m.Demangler().parse("??_7A@@6BB@@@")
    for attr in ("name", "target_name", "qualifiers", "kind"):
        with pytest.raises(AttributeError):
            setattr(root, attr, None)
        with pytest.raises(AttributeError):
            delattr(root, attr)
    assert str(root.target_name) == "B"
