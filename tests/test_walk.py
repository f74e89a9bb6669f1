"""Whole trees: every property of every node of real names, and the class of
every node object.

Every expected rendering below is llvm-undname's (LLVM 19) output for the name.
"""
import pytest

from conftest import demangle
from walker import corpus, walk

# Names of every kind: functions, variables, each sort of type, identifier and
# special name, thunks, templates with every kind of argument.
NAMES = [
    ("?foo@@YAXI@Z", "void __cdecl foo(unsigned int)"),
    ("?f@A@@UBEHXZ", "public: virtual int __thiscall A::f(void) const"),
    ("?f@@YAXHZZ", "void __cdecl f(int, ...)"),
    ("?f@A@@QHAEXXZ", "public: void __thiscall A::f(void) &&"),
    ("?a@@YAXP6AHX_E@Z", "void __cdecl a(int (__cdecl *)(void) noexcept)"),
    ("?p@@3P6AHH@ZA", "int (__cdecl *p)(int)"),
    ("?p@@3P8A@@AEHH@ZQ1@", "int (__thiscall A::*p)(int)"),
    ("?a@@3PAY1BA@3HA", "int (*a)[16][4]"),
    ("?x@@3?foo@@A", "foo x"),
    ("?x@@3W4A@@A", "enum A x"),
    ("?x@@3$$QAHA", "int &&x"),
    ("?A@?A0x43583946@@3VB@@B", "class B const `anonymous namespace'::A"),
    ("?M@?1??L@@YAHXZ@4HA", "int `int __cdecl L(void)'::`2'::M"),
    ("?x@A@@0HA", "private: static int A::x"),
    ("?callback_void@@3V?$C@$$A6AXXZ@@A", "class C<void __cdecl(void)> callback_void"),
    ("??$AutoFunc@$MPEAH1?i@@3HA@@YA?A?<auto>@@XZ", "<auto> __cdecl AutoFunc<&int i>(void)"),
    ("??0?$AutoNTTPClass@$MPEAH1?i@@3HA@@QEAA@XZ",
     "public: __cdecl AutoNTTPClass<&int i>::AutoNTTPClass<&int i>(void)"),
    ("?p@@3U?$J@UP@@$JA@A@?0@@A", "struct J<struct P, {0, 0, -1}> p"),
    ("??$f@VA@@$0BA@@@YAXXZ", "void __cdecl f<class A, 16>(void)"),
    ("??$f@$0?0@@YAXXZ", "void __cdecl f<-1>(void)"),
    ("??$f@@@YAXXZ", "void __cdecl f<>(void)"),
    ("??0A@@QAE@XZ", "public: __thiscall A::A(void)"),
    ("??1?$A@H@@QAE@XZ", "public: __thiscall A<int>::~A<int>(void)"),
    ("??HA@@QAEHH@Z", "public: int __thiscall A::operator+(int)"),
    ("??_GA@@UAEPAXI@Z", "public: virtual void * __thiscall A::`scalar deleting dtor'(unsigned int)"),
    ("??BA@@QAEHXZ", "public: int __thiscall A::operator int(void)"),
    ("??$?BH@TemplateOps@@QAEHXZ", "public: int __thiscall TemplateOps::operator<int> int(void)"),
    ("??__K_deg@@YAHO@Z", 'int __cdecl operator ""_deg(long double)'),
    ("??__E?i@C@@0HA@@YAXXZ", "void __cdecl `dynamic initializer for `private: static int C::i''(void)"),
    ("??__FFoo@@YAXXZ", "void __cdecl `dynamic atexit destructor for 'Foo''(void)"),
    ("?f@C@@WPPPPPPPM@EAAHXZ", "[thunk]: public: virtual int __cdecl C::f`adjustor{4294967292}'(void)"),
    ("?f@C@@$4PPPPPPPM@3AEXXZ", "[thunk]: public: virtual void __thiscall C::f`vtordisp{-4, 4}'(void)"),
    ("?f@A@simple@@$R477PPPPPPPM@7AEXXZ",
     "[thunk]: public: virtual void __thiscall simple::A::f`vtordispex{8, 8, -4, 8}'(void)"),
    ("??_EBase@@G3AEPAXI@Z",
     "[thunk]: private: void * __thiscall Base::`vector deleting dtor'`adjustor{4}'(unsigned int)"),
    ("??_9A@@$BPPPPPPPPPPPPPPPP@AA", "[thunk]: __cdecl A::`vcall'{18446744073709551615, {flat}}"),
    ("??_7A@B@@6BC@D@@@", "const B::A::`vftable'{for `D::C'}"),
    ("??_8Middle2@@7B@", "const Middle2::`vbtable'"),
    ("??_SBase@@6B@", "const Base::`local vftable'"),
    ("??_R4Base@@6B@", "const Base::`RTTI Complete Object Locator'"),
    ("??_B?1??getS@@YAAAUS@@XZ@51", "`struct S & __cdecl getS(void)'::`2'::`local static guard'{2}"),
    ("??__J?1??f@@YAXXZ@4IA", "`void __cdecl f(void)'::`2'::`local static thread guard'"),
    ("??_C@_05OMLEGLOC@h?$AAi?$AA?$AA?$AA@", 'u"hi"'),
    ("??_C@_0CF@LABBIIMO@012345678901234567890123456789AB@",
     '"012345678901234567890123456789AB"...'),
    ("??_R0?AUBase@@@8", "struct Base `RTTI Type Descriptor'"),
    (".?AUBase@@", "struct Base `RTTI Type Descriptor Name'"),
    ("??_R1A@?0A@EA@Base@@8", "Base::`RTTI Base Class Descriptor at (0, -1, 0, 64)'"),
    ("??_R2Base@@8", "Base::`RTTI Base Class Array'"),
    ("??_R3Base@@8", "Base::`RTTI Class Hierarchy Descriptor'"),
    ("??@a6a285da2eea70dba6b578022be61d81@", "??@a6a285da2eea70dba6b578022be61d81@"),
]

# The class every node of a kind must come back as. Kinds that no node of the
# demangler carries (Unknown, Identifier, IntrinsicType, NodeArray) are absent.
KIND_CLASS = {
    "Md5Symbol": "SymbolNode",
    "PrimitiveType": "PrimitiveTypeNode",
    "FunctionSignature": "FunctionSignatureNode",
    "NamedIdentifier": "NamedIdentifierNode",
    "VcallThunkIdentifier": "VcallThunkIdentifierNode",
    "LocalStaticGuardIdentifier": "LocalStaticGuardIdentifierNode",
    "IntrinsicFunctionIdentifier": "IntrinsicFunctionIdentifierNode",
    "ConversionOperatorIdentifier": "ConversionOperatorIdentifierNode",
    "DynamicStructorIdentifier": "DynamicStructorIdentifierNode",
    "StructorIdentifier": "StructorIdentifierNode",
    "LiteralOperatorIdentifier": "LiteralOperatorIdentifierNode",
    "ThunkSignature": "ThunkSignatureNode",
    "PointerType": "PointerTypeNode",
    "TagType": "TagTypeNode",
    "ArrayType": "ArrayTypeNode",
    "Custom": "CustomTypeNode",
    "QualifiedName": "QualifiedNameNode",
    "TemplateParameterReference": "TemplateParameterReferenceNode",
    "EncodedStringLiteral": "EncodedStringLiteralNode",
    "IntegerLiteral": "IntegerLiteralNode",
    "RttiBaseClassDescriptor": "RttiBaseClassDescriptorNode",
    "LocalStaticGuardVariable": "LocalStaticGuardVariableNode",
    "FunctionSymbol": "FunctionSymbolNode",
    "VariableSymbol": "VariableSymbolNode",
    "SpecialTableSymbol": "SpecialTableSymbolNode",
}

# The demangler copies a plain signature into the thunk node of a
# this-adjusting thunk, kind included.
EXCEPTION = ("FunctionSignature", "ThunkSignatureNode")


def check_classes(m, nodes):
    """(kind, class) pairs seen; fails on any node not of its kind's class."""
    seen = set()
    for node in nodes:
        kind = node.kind.name
        cls = type(node).__name__
        seen.add((kind, cls))
        if (kind, cls) == EXCEPTION:
            assert isinstance(node, m.ThunkSignatureNode)
            continue
        assert kind in KIND_CLASS, f"unexpected kind {kind} on {cls}"
        assert cls == KIND_CLASS[kind], f"{kind} node came back as {cls}"
    return seen


@pytest.mark.parametrize("name, rendering", NAMES, ids=[n for n, _ in NAMES])
def test_walk_name(m, name, rendering):
    root = demangle(m, name, None)
    w = walk(m, root)
    assert str(root) == rendering
    assert w.renderings[0] == rendering
    assert w.nodes[0] is root
    check_classes(m, w.nodes)


def test_names_reach_every_node_class(m):
    seen = set()
    for name, _ in NAMES:
        seen |= check_classes(m, walk(m, demangle(m, name, None)).nodes)
    assert seen == {(k, c) for k, c in KIND_CLASS.items()} | {EXCEPTION}


def test_kind_map_covers_every_concrete_node_class(m):
    concrete = {name for name, value in vars(m).items()
                if isinstance(value, type) and issubclass(value, m.Node)}
    concrete -= {"Node", "TypeNode", "IdentifierNode"}
    assert set(KIND_CLASS.values()) == concrete
    assert set(KIND_CLASS) <= set(m.NodeKind.__members__)
    assert set(m.NodeKind.__members__) - set(KIND_CLASS) == {
        "Unknown", "Identifier", "IntrinsicType", "NodeArray"}


def test_walk_corpus(m):
    """Every name of the corpus: walked whole, classes checked, rendered as LLVM does."""
    walked = 0
    for source, name, rendering in corpus():
        d = m.Demangler()
        root = d.parse(name)
        if rendering == "ERROR":
            assert root is None, (source, name)
            assert d.error, (source, name)
            continue
        assert root is not None and not d.error, (source, name)
        w = walk(m, root)
        assert str(root) == rendering, (source, name)
        check_classes(m, w.nodes)
        walked += 1
    assert walked > 1000
