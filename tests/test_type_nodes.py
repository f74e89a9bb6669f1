"""Type nodes: signatures, thunks and their this adjustment, pointers, tags,
arrays, primitive and custom types, read from real mangled names.

Every expected rendering below is llvm-undname's (LLVM 19) output for the name.
"""
import gc
import weakref

import pytest

from conftest import demangle, parse


def signature(m, name, rendering):
    root = demangle(m, name, rendering)
    assert type(root) is m.FunctionSymbolNode
    return root.signature


# --- function signatures --------------------------------------------------

@pytest.mark.parametrize("name, rendering, is_destructor", [
    ("??0A@@QAE@XZ", "public: __thiscall A::A(void)", False),
    ("??1A@@QAE@XZ", "public: __thiscall A::~A(void)", True),
])
def test_structor_has_no_return_type(m, name, rendering, is_destructor):
    root = demangle(m, name, rendering)
    sig = root.signature
    assert type(sig) is m.FunctionSignatureNode
    assert sig.return_type is None
    assert sig.params is None
    assert root.name.components[-1].is_destructor is is_destructor


@pytest.mark.parametrize("name, rendering, params, variadic", [
    ("?f@@YAXXZ", "void __cdecl f(void)", None, False),
    ("?f@@YAXZZ", "void __cdecl f(...)", [], True),
    ("?f@@YAXHZZ", "void __cdecl f(int, ...)", ["Int"], True),
    ("?f@@YAXHN@Z", "void __cdecl f(int, double)", ["Int", "Double"], False),
])
def test_params_and_variadic(m, name, rendering, params, variadic):
    sig = signature(m, name, rendering)
    assert sig.variadic is variadic
    got = sig.params
    if params is None:
        assert got is None
    else:
        assert type(got) is list
        assert [type(p) for p in got] == [m.PrimitiveTypeNode] * len(params)
        assert [p.primitive_kind for p in got] == [getattr(m.PrimitiveKind, k) for k in params]
        # A new list on every read, holding the same live objects.
        again = sig.params
        assert again is not got
        assert all(a is b for a, b in zip(again, got))
    ret = sig.return_type
    assert type(ret) is m.PrimitiveTypeNode
    assert ret.primitive_kind == m.PrimitiveKind.Void
    assert sig.function_class == m.FuncClass.Global


@pytest.mark.parametrize("name, rendering, field, expected", [
    ("?f1@@YGXXZ", "void __stdcall f1(void)", "call_convention", "CallingConv.Stdcall"),
    ("?f2@@YIXXZ", "void __fastcall f2(void)", "call_convention", "CallingConv.Fastcall"),
    ("?f@A@@QAEXXZ", "public: void __thiscall A::f(void)", "call_convention", "CallingConv.Thiscall"),
    ("?f@A@@QAEXXZ", "public: void __thiscall A::f(void)", "ref_qualifier", "FunctionRefQualifier.None_"),
    ("?f@A@@QGAEXXZ", "public: void __thiscall A::f(void) &", "ref_qualifier",
     "FunctionRefQualifier.Reference"),
    ("?f@A@@QHAEXXZ", "public: void __thiscall A::f(void) &&", "ref_qualifier",
     "FunctionRefQualifier.RValueReference"),
    ("?f@A@@QAEXXZ", "public: void __thiscall A::f(void)", "function_class", "FuncClass.Public"),
])
def test_signature_enumeration_fields(m, name, rendering, field, expected):
    sig = signature(m, name, rendering)
    cls_name, member = expected.split(".")
    value = getattr(sig, field)
    assert type(value) is getattr(m, cls_name)
    assert value == getattr(getattr(m, cls_name), member)
    # The object refers to the field: the same object while it lives.
    assert getattr(sig, field) is value


def test_public_virtual_const_member_function(m):
    sig = signature(m, "?f@A@@UBEHXZ", "public: virtual int __thiscall A::f(void) const")
    assert type(sig) is m.FunctionSignatureNode
    fc = sig.function_class
    assert int(fc) == 33
    assert fc == m.FuncClass.Public | m.FuncClass.Virtual
    assert sig.qualifiers & m.Qualifiers.Const
    assert sig.return_type.primitive_kind == m.PrimitiveKind.Int


def test_noexcept_function_type(m):
    root = demangle(m, "?a@@YAXP6AHX_E@Z", "void __cdecl a(int (__cdecl *)(void) noexcept)")
    assert root.signature.noexcept is False
    (param,) = root.signature.params
    assert type(param.pointee) is m.FunctionSignatureNode
    assert param.pointee.noexcept is True


# --- pointers ---------------------------------------------------------------

def test_pointer_to_function(m):
    root = demangle(m, "?p@@3P6AHH@ZA", "int (__cdecl *p)(int)")
    ptr = root.type
    assert type(ptr) is m.PointerTypeNode
    assert ptr.affinity == m.PointerAffinity.Pointer
    assert ptr.class_parent is None
    fn = ptr.pointee
    assert type(fn) is m.FunctionSignatureNode
    assert fn.call_convention == m.CallingConv.Cdecl
    assert [p.primitive_kind for p in fn.params] == [m.PrimitiveKind.Int]
    assert str(fn.return_type) == "int"


def test_pointer_to_member_function(m):
    root = demangle(m, "?p@@3P8A@@AEHH@ZQ1@", "int (__thiscall A::*p)(int)")
    ptr = root.type
    assert type(ptr) is m.PointerTypeNode
    parent = ptr.class_parent
    assert type(parent) is m.QualifiedNameNode
    assert str(parent) == "A"
    assert ptr.class_parent is parent
    fn = ptr.pointee
    assert type(fn) is m.FunctionSignatureNode
    assert fn.call_convention == m.CallingConv.Thiscall


@pytest.mark.parametrize("name, rendering, affinity", [
    ("?x@@3PBHB", "int const *x", "Pointer"),
    ("?x@@3AAHA", "int &x", "Reference"),
    ("?x@@3$$QAHA", "int &&x", "RValueReference"),
])
def test_pointer_affinity(m, name, rendering, affinity):
    ptr = demangle(m, name, rendering).type
    assert type(ptr) is m.PointerTypeNode
    assert ptr.affinity == getattr(m.PointerAffinity, affinity)
    assert type(ptr.pointee) is m.PrimitiveTypeNode


def test_pointee_qualifiers(m):
    ptr = demangle(m, "?x@@3PBHB", "int const *x").type
    assert ptr.pointee.qualifiers == m.Qualifiers.Const


# --- thunks -----------------------------------------------------------------

# (name, rendering, kind, function-class flag, static, vbptr, vboffset, vtordisp)
THUNKS = [
    ("?f@C@@W3AEXXZ", "[thunk]: public: virtual void __thiscall C::f`adjustor{4}'(void)",
     "FunctionSignature", "StaticThisAdjust", 4, 0, 0, 0),
    # A negative static adjustment is stored unsigned and rendered so.
    ("?f@C@@WPPPPPPPM@EAAHXZ",
     "[thunk]: public: virtual int __cdecl C::f`adjustor{4294967292}'(void)",
     "FunctionSignature", "StaticThisAdjust", 2**32 - 4, 0, 0, 0),
    ("?f@C@@$4PPPPPPPM@3AEXXZ",
     "[thunk]: public: virtual void __thiscall C::f`vtordisp{-4, 4}'(void)",
     "FunctionSignature", "VirtualThisAdjust", 4, 0, 0, -4),
    ("?f@A@simple@@$R477PPPPPPPM@7AEXXZ",
     "[thunk]: public: virtual void __thiscall simple::A::f`vtordispex{8, 8, -4, 8}'(void)",
     "FunctionSignature", "VirtualThisAdjustEx", 8, 8, 8, -4),
    ("?f@C@@$R4PPPPPPPM@PPPPPPPL@PPPPPPPM@A@AEXXZ",
     "[thunk]: public: virtual void __thiscall C::f`vtordispex{-4, -5, -4, 0}'(void)",
     "FunctionSignature", "VirtualThisAdjustEx", 0, -4, -5, -4),
    # A vcall thunk has a thunk node of its own kind and no adjustment.
    ("??_9A@@$BA@AA", "[thunk]: __cdecl A::`vcall'{0, {flat}}",
     "ThunkSignature", None, 0, 0, 0, 0),
    ("??_9Base@@$B7AA", "[thunk]: __cdecl Base::`vcall'{8, {flat}}",
     "ThunkSignature", None, 0, 0, 0, 0),
]


@pytest.mark.parametrize("name, rendering, kind, flag, static, vbptr, vboffset, vtordisp", THUNKS)
def test_thunk_adjustment(m, name, rendering, kind, flag, static, vbptr, vboffset, vtordisp):
    sig = signature(m, name, rendering)
    # The Python class follows the node's run-time class, not its kind.
    assert type(sig) is m.ThunkSignatureNode
    assert sig.kind == getattr(m.NodeKind, kind)
    if flag is not None:
        assert sig.function_class & getattr(m.FuncClass, flag)
    adj = sig.this_adjust
    assert type(adj) is m.ThunkSignatureNode.ThisAdjustor
    got = (adj.static_offset, adj.vbptr_offset, adj.vboffset_offset, adj.vtordisp_offset)
    assert got == (static, vbptr, vboffset, vtordisp)
    assert all(type(v) is int for v in got)


def test_plain_function_has_plain_signature(m):
    sig = signature(m, "?f@A@@UBEHXZ", "public: virtual int __thiscall A::f(void) const")
    assert type(sig) is m.FunctionSignatureNode
    assert not hasattr(sig, "this_adjust")


def test_this_adjust_is_the_record_inside_the_node(m):
    sig = signature(m, "?f@C@@W3AEXXZ",
                    "[thunk]: public: virtual void __thiscall C::f`adjustor{4}'(void)")
    first = sig.this_adjust
    assert sig.this_adjust is first
    assert sig.this_adjust is first


def test_this_adjust_outlives_everything_else(m):
    d = m.Demangler()
    alive = weakref.ref(d)
    adj = d.parse("?f@C@@$4PPPPPPPM@3AEXXZ").signature.this_adjust
    del d
    gc.collect()
    # The record keeps its node's object, and so the Demangler, alive.
    assert alive() is not None
    # Churn the allocator so a freed arena would show up as garbage.
    for _ in range(50):
        m.Demangler().parse("?f@A@simple@@$R477PPPPPPPM@7AEXXZ").signature.this_adjust
    assert (adj.static_offset, adj.vbptr_offset, adj.vboffset_offset, adj.vtordisp_offset) == (4, 0, 0, -4)
    del adj
    gc.collect()
    assert alive() is None


def test_this_adjustor_is_scoped_in_the_thunk_class(m):
    cls = m.ThunkSignatureNode.ThisAdjustor
    assert cls.__qualname__ == "ThunkSignatureNode.ThisAdjustor"
    assert cls.__name__ == "ThisAdjustor"
    assert cls.__module__ == m.__name__
    assert cls.__bases__ == m.Node.__bases__  # only the binding library's base
    assert not issubclass(cls, m.Node)
    assert "ThisAdjustor" in vars(m.ThunkSignatureNode)
    assert not hasattr(m, "ThisAdjustor")
    assert not hasattr(m.FunctionSignatureNode, "ThisAdjustor")


def test_this_adjustor_cannot_be_constructed(m):
    with pytest.raises(TypeError) as info:
        m.ThunkSignatureNode.ThisAdjustor()
    assert str(info.value) == f"{m.__name__}.ThisAdjustor: No constructor defined!"


@pytest.mark.parametrize("field", ["static_offset", "vbptr_offset", "vboffset_offset",
                                   "vtordisp_offset"])
def test_this_adjustor_fields_are_read_only(m, field):
    adj = m.Demangler().parse("?f@C@@W3AEXXZ").signature.this_adjust
    with pytest.raises(AttributeError):
        setattr(adj, field, 1)
    with pytest.raises(AttributeError):
        delattr(adj, field)
    assert getattr(adj, field) == (4 if field == "static_offset" else 0)


# --- arrays, tags, custom types -----------------------------------------------

@pytest.mark.parametrize("name, rendering, dims", [
    ("?a@@3PAY1BA@3HA", "int (*a)[16][4]", [16, 4]),
    ("?foo_aay144h@@YAXAAY144H@Z", "void __cdecl foo_aay144h(int (&)[5][5])", [5, 5]),
])
def test_array_dimensions(m, name, rendering, dims):
    root = demangle(m, name, rendering)
    ptr = root.type if type(root) is m.VariableSymbolNode else root.signature.params[0]
    arr = ptr.pointee
    assert type(arr) is m.ArrayTypeNode
    got = arr.dimensions
    assert [type(d) for d in got] == [m.IntegerLiteralNode] * len(dims)
    assert [d.value for d in got] == dims
    assert not any(d.negative for d in got)
    assert arr.dimensions is not got
    elem = arr.element_type
    assert type(elem) is m.PrimitiveTypeNode
    assert elem.primitive_kind == m.PrimitiveKind.Int


@pytest.mark.parametrize("name, rendering, tag", [
    ("?x@@3VA@@A", "class A x", "Class"),
    ("?x@@3UA@@A", "struct A x", "Struct"),
    ("?x@@3TA@@A", "union A x", "Union"),
    ("?x@@3W4A@@A", "enum A x", "Enum"),
])
def test_tag_types(m, name, rendering, tag):
    t = demangle(m, name, rendering).type
    assert type(t) is m.TagTypeNode
    assert t.tag == getattr(m.TagKind, tag)
    qn = t.qualified_name
    assert type(qn) is m.QualifiedNameNode
    assert str(qn) == "A"


def test_custom_type(m):
    t = demangle(m, "?x@@3?foo@@A", "foo x").type
    assert type(t) is m.CustomTypeNode
    assert t.kind == m.NodeKind.Custom
    ident = t.identifier
    assert type(ident) is m.NamedIdentifierNode
    assert ident.name == "foo"


@pytest.mark.parametrize("cls", ["TypeNode", "PrimitiveTypeNode", "FunctionSignatureNode",
                                 "ThunkSignatureNode", "PointerTypeNode", "TagTypeNode",
                                 "ArrayTypeNode", "CustomTypeNode"])
def test_type_node_classes_cannot_be_constructed(m, cls):
    with pytest.raises(TypeError) as info:
        getattr(m, cls)()
    assert str(info.value) == f"{m.__name__}.{cls}: No constructor defined!"
