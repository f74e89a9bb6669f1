"""Identifier nodes: the unqualified pieces of a name, read from real names.

Every expected rendering below is llvm-undname's (LLVM 19) output for the name.
"""
import gc

import pytest

from conftest import demangle


def last(m, name, rendering, cls):
    """The last component of the root's name, checked to be of class `cls`."""
    ident = demangle(m, name, rendering).name.components[-1]
    assert type(ident) is getattr(m, cls)
    assert ident.kind == getattr(m.NodeKind, cls[:-len("Node")])
    return ident


IDENTIFIER_CLASSES = [
    "VcallThunkIdentifierNode", "DynamicStructorIdentifierNode", "NamedIdentifierNode",
    "IntrinsicFunctionIdentifierNode", "LiteralOperatorIdentifierNode",
    "LocalStaticGuardIdentifierNode", "ConversionOperatorIdentifierNode",
    "StructorIdentifierNode", "RttiBaseClassDescriptorNode",
]


def test_plain_name(m):
    root = demangle(m, "?x@@3HA", "int x")
    (ident,) = root.name.components
    assert type(ident) is m.NamedIdentifierNode
    assert ident.name == "x"
    assert ident.template_params is None


# --- template arguments -------------------------------------------------------

def test_template_arguments(m):
    ident = last(m, "??$f@H@@YAXXZ", "void __cdecl f<int>(void)", "NamedIdentifierNode")
    assert ident.name == "f"
    params = ident.template_params
    assert type(params) is list
    (arg,) = params
    assert type(arg) is m.PrimitiveTypeNode
    assert arg.primitive_kind == m.PrimitiveKind.Int
    again = ident.template_params
    assert again is not params
    assert again[0] is arg


def test_empty_template_argument_list_is_not_none(m):
    ident = last(m, "??$f@@@YAXXZ", "void __cdecl f<>(void)", "NamedIdentifierNode")
    assert ident.template_params == []
    assert ident.template_params is not ident.template_params


def test_template_arguments_of_mixed_kinds(m):
    ident = last(m, "??$f@VA@@$0BA@@@YAXXZ", "void __cdecl f<class A, 16>(void)",
                 "NamedIdentifierNode")
    tag, number = ident.template_params
    assert type(tag) is m.TagTypeNode and str(tag) == "class A"
    assert type(number) is m.IntegerLiteralNode and number.value == 16


def test_template_argument_naming_a_symbol(m):
    ident = last(m, "??$f@$1?x@@3HA@@YAXXZ", "void __cdecl f<&int x>(void)",
                 "NamedIdentifierNode")
    (ref,) = ident.template_params
    assert type(ref) is m.TemplateParameterReferenceNode
    sym = ref.symbol
    assert type(sym) is m.VariableSymbolNode
    assert str(sym) == "int x"
    assert sym.storage_class == m.StorageClass.Global


def test_template_name_in_a_scope_carries_its_arguments(m):
    root = demangle(m, "?f@?$A@H@@QAEXXZ", "public: void __thiscall A<int>::f(void)")
    scope, name = root.name.components
    assert type(scope) is m.NamedIdentifierNode
    assert [str(a) for a in scope.template_params] == ["int"]
    assert name.template_params is None


# --- structors, conversion and literal operators ----------------------------

@pytest.mark.parametrize("name, rendering, is_destructor", [
    ("??0A@@QAE@XZ", "public: __thiscall A::A(void)", False),
    ("??1A@@QAE@XZ", "public: __thiscall A::~A(void)", True),
    ("??0?$A@H@@QAE@XZ", "public: __thiscall A<int>::A<int>(void)", False),
    ("??1?$A@H@@QAE@XZ", "public: __thiscall A<int>::~A<int>(void)", True),
])
def test_structor(m, name, rendering, is_destructor):
    root = demangle(m, name, rendering)
    components = root.name.components
    cls, structor = components
    assert type(structor) is m.StructorIdentifierNode
    assert structor.is_destructor is is_destructor
    # The class is the component just before the structor: the same object.
    assert structor.class_ is cls
    assert type(cls) is m.NamedIdentifierNode
    assert cls.name == "A"


def test_conversion_operator(m):
    ident = last(m, "??BA@@QAEHXZ", "public: int __thiscall A::operator int(void)",
                 "ConversionOperatorIdentifierNode")
    target = ident.target_type
    assert type(target) is m.PrimitiveTypeNode
    assert target.primitive_kind == m.PrimitiveKind.Int
    assert ident.template_params is None


def test_conversion_operator_template(m):
    ident = last(m, "??$?BH@TemplateOps@@QAEHXZ",
                 "public: int __thiscall TemplateOps::operator<int> int(void)",
                 "ConversionOperatorIdentifierNode")
    assert [str(a) for a in ident.template_params] == ["int"]
    assert str(ident.target_type) == "int"


@pytest.mark.parametrize("name, rendering, suffix", [
    ("??__K_deg@@YAHO@Z", 'int __cdecl operator ""_deg(long double)', "_deg"),
    ("??__K_l@@YA?AUCC@@I@Z", 'struct CC __cdecl operator ""_l(unsigned int)', "_l"),
])
def test_literal_operator(m, name, rendering, suffix):
    ident = last(m, name, rendering, "LiteralOperatorIdentifierNode")
    assert ident.name == suffix


# --- operators ----------------------------------------------------------------

@pytest.mark.parametrize("name, rendering, operator", [
    ("??HA@@QAEHH@Z", "public: int __thiscall A::operator+(int)", "Plus"),
    ("??4A@@QAEAAV0@ABV0@@Z", "public: class A & __thiscall A::operator=(class A const &)",
     "Assign"),
    ("??RA@@QAEXXZ", "public: void __thiscall A::operator()(void)", "Parens"),
    ("??AA@@QAEHH@Z", "public: int __thiscall A::operator[](int)", "ArraySubscript"),
    ("??2@YAPAXI@Z", "void * __cdecl operator new(unsigned int)", "New"),
    ("??_V@YAXPAX@Z", "void __cdecl operator delete[](void *)", "ArrayDelete"),
    ("??_GA@@UAEPAXI@Z", "public: virtual void * __thiscall A::`scalar deleting dtor'(unsigned int)",
     "ScalarDelDtor"),
    ("??__LA@@QEAA?AUno_suspend@@XZ",
     "public: struct no_suspend __cdecl A::operator co_await(void)", "CoAwait"),
])
def test_operator(m, name, rendering, operator):
    ident = last(m, name, rendering, "IntrinsicFunctionIdentifierNode")
    op = ident.operator
    member = getattr(m.IntrinsicFunctionKind, operator)
    assert type(op) is m.IntrinsicFunctionKind
    assert op == member
    assert op is not member
    assert ident.operator is op


def test_operator_outlives_its_identifier(m):
    ident = last(m, "??HA@@QAEHH@Z", "public: int __thiscall A::operator+(int)",
                 "IntrinsicFunctionIdentifierNode")
    op = ident.operator
    del ident
    gc.collect()
    for _ in range(50):
        m.Demangler().parse("??4A@@QAEAAV0@ABV0@@Z")
    assert op == m.IntrinsicFunctionKind.Plus
    assert int(op) == 15


# --- vcall thunks, RTTI descriptors, dynamic structors -------------------------

@pytest.mark.parametrize("name, rendering, offset", [
    ("??_9A@@$BA@AA", "[thunk]: __cdecl A::`vcall'{0, {flat}}", 0),
    ("??_9CView@@$BBII@AE", "[thunk]: __thiscall CView::`vcall'{392, {flat}}", 392),
    ("??_9A@@$BPPPPPPPPPPPPPPPP@AA",
     "[thunk]: __cdecl A::`vcall'{18446744073709551615, {flat}}", 2**64 - 1),
])
def test_vcall_thunk_offset(m, name, rendering, offset):
    ident = last(m, name, rendering, "VcallThunkIdentifierNode")
    assert ident.offset_in_vtable == offset


@pytest.mark.parametrize("name, rendering, numbers", [
    ("??_R1A@?0A@EA@B@@8", "B::`RTTI Base Class Descriptor at (0, -1, 0, 64)'", (0, -1, 0, 64)),
    ("??_R1A@A@A@PPPPPPPP@B@@8", "B::`RTTI Base Class Descriptor at (0, 0, 0, 4294967295)'",
     (0, 0, 0, 2**32 - 1)),
    # Only the virtual-base-table pointer offset is signed.
    ("??_R1PPPPPPPP@PPPPPPPP@PPPPPPPP@PPPPPPPP@B@@8",
     "B::`RTTI Base Class Descriptor at (4294967295, -1, 4294967295, 4294967295)'",
     (2**32 - 1, -1, 2**32 - 1, 2**32 - 1)),
])
def test_rtti_base_class_descriptor(m, name, rendering, numbers):
    root = demangle(m, name, rendering)
    assert type(root) is m.VariableSymbolNode
    ident = root.name.components[-1]
    assert type(ident) is m.RttiBaseClassDescriptorNode
    assert ident.kind == m.NodeKind.RttiBaseClassDescriptor
    assert (ident.nv_offset, ident.vbptr_offset, ident.vbtable_offset, ident.flags) == numbers


@pytest.mark.parametrize("name, rendering, is_destructor, target", [
    ("??__EFoo@@YAXXZ", "void __cdecl `dynamic initializer for 'Foo''(void)", False, "name"),
    ("??__FFoo@@YAXXZ", "void __cdecl `dynamic atexit destructor for 'Foo''(void)", True, "name"),
    ("??__E?i@C@@0HA@@YAXXZ",
     "void __cdecl `dynamic initializer for `private: static int C::i''(void)", False,
     "variable"),
    ("??__F_decisionToDFA@XPathLexer@@0V?$vector@VDFA@dfa@antlr4@@V?$allocator@VDFA@dfa@antlr4@@@std@@@std@@A@YAXXZ",
     "void __cdecl `dynamic atexit destructor for `private: static class std::vector<class "
     "antlr4::dfa::DFA, class std::allocator<class antlr4::dfa::DFA>> XPathLexer::_decisionToDFA''(void)",
     True, "variable"),
])
def test_dynamic_structor(m, name, rendering, is_destructor, target):
    root = demangle(m, name, rendering)
    assert type(root) is m.FunctionSymbolNode
    (ident,) = root.name.components
    assert type(ident) is m.DynamicStructorIdentifierNode
    assert ident.is_destructor is is_destructor
    if target == "name":
        assert ident.variable is None
        assert type(ident.name) is m.QualifiedNameNode
        assert str(ident.name) == "Foo"
    else:
        assert ident.name is None
        var = ident.variable
        assert type(var) is m.VariableSymbolNode
        assert var.storage_class == m.StorageClass.PrivateStatic
        assert rendering.endswith(f"`{var}''(void)")


# --- text -------------------------------------------------------------------------

def test_name_that_is_not_utf8(m):
    d = m.Demangler()
    root = d.parse(b"?\xff@@3HA")
    assert not d.error
    assert type(root) is m.VariableSymbolNode
    (ident,) = root.name.components
    with pytest.raises(UnicodeDecodeError):
        ident.name
    # The object stays usable.
    assert ident.kind == m.NodeKind.NamedIdentifier
    assert ident.template_params is None
    with pytest.raises(UnicodeDecodeError):
        ident.name
    with pytest.raises(UnicodeDecodeError):
        str(root)
    assert str(root.type) == "int"


def test_literal_operator_suffix_that_is_not_utf8(m):
    root = m.Demangler().parse(b"??__K\xff@@YAHO@Z")
    ident = root.name.components[-1]
    assert type(ident) is m.LiteralOperatorIdentifierNode
    with pytest.raises(UnicodeDecodeError):
        ident.name
    assert ident.kind == m.NodeKind.LiteralOperatorIdentifier


def test_name_with_embedded_nul(m):
    root = m.Demangler().parse(b"?a\x00b@@3HA")
    (ident,) = root.name.components
    assert ident.name == "a\x00b"
    assert len(ident.name) == 3
    assert str(root) == "int a\x00b"


@pytest.mark.parametrize("cls", IDENTIFIER_CLASSES + ["IdentifierNode"])
def test_identifier_classes_cannot_be_constructed(m, cls):
    with pytest.raises(TypeError) as info:
        getattr(m, cls)()
    assert str(info.value) == f"{m.__name__}.{cls}: No constructor defined!"


def test_identifier_properties_are_read_only(m):
    root = demangle(m, "??0A@@QAE@XZ", "public: __thiscall A::A(void)")
    cls, structor = root.name.components
    for obj, attr in [(cls, "name"), (cls, "template_params"), (structor, "class_"),
                      (structor, "is_destructor")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, None)
        with pytest.raises(AttributeError):
            delattr(obj, attr)
    assert cls.name == "A"
