"""The thirteen enumerations: every member, and the behaviour of pybind11's
enumerations that users rely on (construction range, names, equality,
hashing, pickling, the two bit-set enumerations)."""
import copy
import gc
import operator
import pickle
import weakref

import pytest

from conftest import MODULE, run_child


def counting(*names):
    return [(name, value) for value, name in enumerate(names)]


# Registration order, each with its members in registration order.
MEMBERS = {
    "Qualifiers": [
        ("None_", 0), ("Const", 1), ("Volatile", 2), ("Far", 4), ("Huge", 8), ("Unaligned", 16),
        ("Restrict", 32), ("Pointer64", 64),
    ],
    "StorageClass": counting(
        "None_", "PrivateStatic", "ProtectedStatic", "PublicStatic", "Global",
        "FunctionLocalStatic"),
    "PointerAffinity": counting("None_", "Pointer", "Reference", "RValueReference"),
    "FunctionRefQualifier": counting("None_", "Reference", "RValueReference"),
    "CallingConv": counting(
        "None_", "Cdecl", "Pascal", "Thiscall", "Stdcall", "Fastcall", "Clrcall", "Eabi",
        "Vectorcall", "Regcall", "Swift", "SwiftAsync"),
    "ReferenceKind": counting("None_", "LValueRef", "RValueRef"),
    "PrimitiveKind": counting(
        "Void", "Bool", "Char", "Schar", "Uchar", "Char8", "Char16", "Char32", "Short", "Ushort",
        "Int", "Uint", "Long", "Ulong", "Int64", "Uint64", "Wchar", "Float", "Double", "Ldouble",
        "Nullptr"),
    "CharKind": counting("Char", "Char16", "Char32", "Wchar"),
    "IntrinsicFunctionKind": counting(
        "None_", "New", "Delete", "Assign", "RightShift", "LeftShift", "LogicalNot", "Equals",
        "NotEquals", "ArraySubscript", "Pointer", "Dereference", "Increment", "Decrement",
        "Minus", "Plus", "BitwiseAnd", "MemberPointer", "Divide", "Modulus", "LessThan",
        "LessThanEqual", "GreaterThan", "GreaterThanEqual", "Comma", "Parens", "BitwiseNot",
        "BitwiseXor", "BitwiseOr", "LogicalAnd", "LogicalOr", "TimesEqual", "PlusEqual",
        "MinusEqual", "DivEqual", "ModEqual", "RshEqual", "LshEqual", "BitwiseAndEqual",
        "BitwiseOrEqual", "BitwiseXorEqual", "VbaseDtor", "VecDelDtor", "DefaultCtorClosure",
        "ScalarDelDtor", "VecCtorIter", "VecDtorIter", "VecVbaseCtorIter", "VdispMap",
        "EHVecCtorIter", "EHVecDtorIter", "EHVecVbaseCtorIter", "CopyCtorClosure",
        "LocalVftableCtorClosure", "ArrayNew", "ArrayDelete", "ManVectorCtorIter",
        "ManVectorDtorIter", "EHVectorCopyCtorIter", "EHVectorVbaseCopyCtorIter",
        "VectorCopyCtorIter", "VectorVbaseCopyCtorIter", "ManVectorVbaseCopyCtorIter",
        "CoAwait", "Spaceship", "MaxIntrinsic"),
    "SpecialIntrinsicKind": counting(
        "None_", "Vftable", "Vbtable", "Typeof", "VcallThunk", "LocalStaticGuard",
        "StringLiteralSymbol", "UdtReturning", "Unknown", "DynamicInitializer",
        "DynamicAtexitDestructor", "RttiTypeDescriptor", "RttiBaseClassDescriptor",
        "RttiBaseClassArray", "RttiClassHierarchyDescriptor", "RttiCompleteObjLocator",
        "LocalVftable", "LocalStaticThreadGuard"),
    "FuncClass": [
        ("None_", 0), ("Public", 1), ("Protected", 2), ("Private", 4), ("Global", 8),
        ("Static", 16), ("Virtual", 32), ("Far", 64), ("ExternC", 128), ("NoParameterList", 256),
        ("VirtualThisAdjust", 512), ("VirtualThisAdjustEx", 1024), ("StaticThisAdjust", 2048),
    ],
    "TagKind": counting("Class", "Struct", "Union", "Enum"),
    "NodeKind": counting(
        "Unknown", "Md5Symbol", "PrimitiveType", "FunctionSignature", "Identifier",
        "NamedIdentifier", "VcallThunkIdentifier", "LocalStaticGuardIdentifier",
        "IntrinsicFunctionIdentifier", "ConversionOperatorIdentifier",
        "DynamicStructorIdentifier", "StructorIdentifier", "LiteralOperatorIdentifier",
        "ThunkSignature", "PointerType", "TagType", "ArrayType", "Custom", "IntrinsicType",
        "NodeArray", "QualifiedName", "TemplateParameterReference", "EncodedStringLiteral",
        "IntegerLiteral", "RttiBaseClassDescriptor", "LocalStaticGuardVariable",
        "FunctionSymbol", "VariableSymbol", "SpecialTableSymbol"),
}

ARITHMETIC = {"Qualifiers", "FuncClass"}
STRICT = [name for name in MEMBERS if name not in ARITHMETIC]

# Integer range of each enumeration's underlying type.
U8 = (0, 255)
U16 = (0, 65535)
I32 = (-2**31, 2**31 - 1)
RANGES = {
    "Qualifiers": U8, "StorageClass": U8, "PointerAffinity": I32, "FunctionRefQualifier": I32,
    "CallingConv": U8, "ReferenceKind": U8, "PrimitiveKind": I32, "CharKind": I32,
    "IntrinsicFunctionKind": U8, "SpecialIntrinsicKind": I32, "FuncClass": U16, "TagKind": I32,
    "NodeKind": I32,
}


def test_table_is_complete():
    # Guards the hand-typed table above.
    assert sum(len(v) for v in MEMBERS.values()) == 191
    assert set(RANGES) == set(MEMBERS)


def test_registration_order(m):
    enums = [k for k, v in vars(m).items() if isinstance(v, type) and hasattr(v, "__members__")]
    assert enums == list(MEMBERS)


@pytest.mark.parametrize("enum", list(MEMBERS))
def test_members(m, enum):
    E = getattr(m, enum)
    members = E.__members__
    assert [(k, v.value) for k, v in members.items()] == MEMBERS[enum]
    for name, value in MEMBERS[enum]:
        member = getattr(E, name)
        assert type(member) is E
        assert member is members[name]
        assert member.value == value
        assert member.name == name
        assert int(member) == value and operator.index(member) == value
        assert str(member) == f"{enum}.{name}"
        assert repr(member) == f"<{enum}.{name}: {value}>"
        assert E(value) == member and E(value).name == name
    assert E.__doc__ == "Members:" + "".join("\n\n  " + name for name, _ in MEMBERS[enum])


@pytest.mark.parametrize("enum", list(MEMBERS))
def test_class_shape(m, enum):
    E = getattr(m, enum)
    assert E.__module__ == MODULE
    assert E.__bases__[0].__name__ == "pybind11_object"
    assert not issubclass(E, int)
    # __members__ is a new dict on every read.
    members = E.__members__
    members.clear()
    assert len(E.__members__) == len(MEMBERS[enum])


def test_no_member_is_a_module_attribute(m):
    names = {name for members in MEMBERS.values() for name, _ in members}
    assert not names & set(vars(m))
    assert hasattr(m, "ReferenceKind") and hasattr(m, "SpecialIntrinsicKind")


@pytest.mark.parametrize("enum", list(MEMBERS))
def test_construction_range(m, enum):
    E = getattr(m, enum)
    low, high = RANGES[enum]
    for value in (low, high):
        x = E(value)
        assert type(x) is E and x.value == value
        assert x is not E(value)
    assert E(value=high).value == high
    for bad in (low - 1, high + 1, 2.0, "1", None):
        with pytest.raises(TypeError) as info:
            E(bad)
        assert str(info.value).startswith(
            "__init__(): incompatible constructor arguments. The following argument types are "
            f"supported:\n    1. {MODULE}.{enum}(value: int)\n")


@pytest.mark.parametrize("enum, value", [
    ("Qualifiers", 3), ("Qualifiers", 255), ("FuncClass", 3), ("FuncClass", 33),
    ("FuncClass", 65535), ("NodeKind", -1), ("NodeKind", 29), ("TagKind", 4),
    ("IntrinsicFunctionKind", 66),
])
def test_value_without_a_member(m, enum, value):
    x = getattr(m, enum)(value)
    assert x.name == "???"
    assert str(x) == f"{enum}.???"
    assert repr(x) == f"<{enum}.???: {value}>"
    assert int(x) == value
    assert x.__getstate__() == value
    assert x == getattr(m, enum)(value)


def test_names_shared_between_enumerations(m):
    assert (m.NodeKind.Unknown.value, m.SpecialIntrinsicKind.Unknown.value) == (0, 8)
    assert (m.NodeKind.RttiBaseClassDescriptor.value,
            m.SpecialIntrinsicKind.RttiBaseClassDescriptor.value) == (24, 12)
    assert (m.PointerAffinity.Pointer.value, m.IntrinsicFunctionKind.Pointer.value) == (1, 10)
    assert (m.StorageClass.Global.value, m.FuncClass.Global.value) == (4, 8)
    assert (m.Qualifiers.Far.value, m.FuncClass.Far.value) == (4, 64)
    assert [getattr(m.PrimitiveKind, n).value for n in ("Char", "Char16", "Char32", "Wchar")] \
        == [2, 6, 7, 16]
    assert not hasattr(m.TagKind, "None_")
    assert m.IntrinsicFunctionKind.MaxIntrinsic.value == 65


@pytest.mark.parametrize("enum", list(MEMBERS))
def test_every_object_is_true(m, enum):
    E = getattr(m, enum)
    assert all(bool(member) for member in E.__members__.values())


def test_hashing_and_dict_lookup(m):
    assert hash(m.NodeKind.Unknown) == hash(0)
    assert hash(m.FuncClass(33)) == hash(33)
    # Strict: hashes like 0, but is not equal to it.
    assert {0: "zero"}.get(m.NodeKind.Unknown) is None
    assert {m.TagKind.Class: "class"}.get(m.NodeKind.Unknown) is None
    # Arithmetic: equal to its integer, so found under it.
    assert {1: "one"}.get(m.Qualifiers.Const) == "one"
    assert {m.Qualifiers.Const: "c"}[1] == "c"
    # A new object of the same value finds the member's entry.
    assert {m.NodeKind.Md5Symbol: "md5"}[m.NodeKind(1)] == "md5"
    assert len({m.CallingConv.Cdecl, m.CallingConv(1), m.CallingConv.Cdecl}) == 1


@pytest.mark.parametrize("value", [
    lambda m: m.Qualifiers.Const, lambda m: m.FuncClass(33), lambda m: m.NodeKind(-1),
    lambda m: m.IntrinsicFunctionKind.MaxIntrinsic, lambda m: m.PrimitiveKind.Void,
], ids=["member", "flags", "no-member", "last", "zero"])
def test_pickling_state(m, value):
    x = value(m)
    assert x.__getstate__() == x.value
    assert type(x.__getstate__()) is int
    for clone in (pickle.loads(pickle.dumps(x)), copy.copy(x), copy.deepcopy(x)):
        assert type(clone) is type(x)
        assert clone.value == x.value and clone.name == x.name
        assert clone == x


def test_existing_objects_are_immutable(m):
    c = m.Qualifiers.Const
    assert c.__init__(5) is None
    assert c.__setstate__(5) is None
    assert c.value == 1 and c.name == "Const"
    k = m.NodeKind(3)
    assert k.__init__(4) is None
    assert k.__setstate__(4) is None
    assert k == m.NodeKind.FunctionSignature


@pytest.mark.parametrize("enum", STRICT)
def test_strict_equality(m, enum):
    E = getattr(m, enum)
    zero = E(0)
    other = m.CallingConv(0) if enum != "CallingConv" else m.TagKind(0)
    assert zero == E(0) and not zero != E(0)
    for x in (0, other, None, 0.0, "0", m.Qualifiers.None_):
        assert not zero == x and zero != x
        assert not x == zero and x != zero
    assert E(1) != E(0)
    for op in (operator.lt, operator.le, operator.gt, operator.ge, operator.and_, operator.or_,
               operator.xor, operator.add):
        with pytest.raises(TypeError):
            op(zero, E(1))
        with pytest.raises(TypeError):
            op(zero, 1)
    with pytest.raises(TypeError):
        ~zero


def test_strict_edge_cases(m):
    assert (m.NodeKind.Unknown == 0) is False
    assert (m.NodeKind.Unknown != 0) is True
    assert (m.NodeKind.Unknown == m.TagKind.Class) is False
    assert (m.NodeKind(5) == m.NodeKind.NamedIdentifier) is True
    with pytest.raises(TypeError):
        m.NodeKind.Unknown < m.NodeKind.Md5Symbol


@pytest.mark.parametrize("expr, result", [
    (lambda m: m.Qualifiers.Const | m.Qualifiers.Volatile, 3),
    (lambda m: m.Qualifiers.Const | 2, 3),
    (lambda m: 2 | m.Qualifiers.Const, 3),
    (lambda m: m.Qualifiers(3) & m.Qualifiers.Volatile, 2),
    (lambda m: m.Qualifiers(3) ^ 1, 2),
    (lambda m: 1 ^ m.Qualifiers(3), 2),
    (lambda m: 7 & m.Qualifiers.Far, 4),
    (lambda m: ~m.Qualifiers.Const, -2),
    (lambda m: ~m.Qualifiers.None_, -1),
    (lambda m: m.FuncClass.Public | 32, 33),
    (lambda m: 32 | m.FuncClass.Public, 33),
    (lambda m: m.FuncClass.Public | m.FuncClass.Virtual, 33),
    (lambda m: m.FuncClass(33) & m.FuncClass.Virtual, 32),
    (lambda m: ~m.FuncClass.StaticThisAdjust, -2049),
    (lambda m: m.Qualifiers.Const | m.FuncClass.Protected, 3),
])
def test_bit_operators_give_plain_int(m, expr, result):
    value = expr(m)
    assert type(value) is int
    assert value == result


@pytest.mark.parametrize("expr, result", [
    (lambda m: m.Qualifiers.None_ == 0, True),
    (lambda m: 0 == m.Qualifiers.None_, True),
    (lambda m: m.Qualifiers.Const == 1, True),
    (lambda m: m.Qualifiers.Const != 1, False),
    (lambda m: m.Qualifiers.Const == 2, False),
    (lambda m: m.Qualifiers.None_ == None, False),  # noqa: E711
    (lambda m: m.Qualifiers.None_ != None, True),  # noqa: E711
    (lambda m: m.Qualifiers(3) == 3, True),
    (lambda m: m.FuncClass(33) == 33, True),
    (lambda m: m.Qualifiers.Const < 2, True),
    (lambda m: m.Qualifiers.Volatile <= 2, True),
    (lambda m: m.Qualifiers.Far > m.Qualifiers.Volatile, True),
    (lambda m: 64 >= m.Qualifiers.Pointer64, True),
    (lambda m: m.FuncClass.Virtual > 100, False),
    (lambda m: m.Qualifiers.Const == m.FuncClass.Public, True),
    # The strict side has the last word.
    (lambda m: m.Qualifiers.Const == m.NodeKind.Md5Symbol, False),
])
def test_arithmetic_comparisons(m, expr, result):
    assert expr(m) is result


@pytest.mark.parametrize("enum", sorted(ARITHMETIC))
def test_arithmetic_has_no_other_operators(m, enum):
    one = getattr(m, enum)(1)
    for op in (operator.add, operator.sub, operator.mul, operator.floordiv, operator.lshift):
        with pytest.raises(TypeError):
            op(one, 1)
    with pytest.raises(TypeError):
        -one
    assert not isinstance(one, int)


def test_flag_combination_in_a_node_field(m):
    root = m.Demangler().parse("?f@A@@UAEXXZ")
    assert str(root) == "public: virtual void __thiscall A::f(void)"
    fc = root.signature.function_class
    assert type(fc) is m.FuncClass
    assert fc.value == 33 and fc.name == "???" and fc == 33
    assert fc & m.FuncClass.Virtual == 32


def test_kind_is_a_fresh_value(m):
    d = m.Demangler()
    alive = weakref.ref(d)
    root = d.parse("?f@@YAXXZ")
    del d
    first = root.kind
    second = root.kind
    assert first == m.NodeKind.FunctionSymbol == second
    assert first is not m.NodeKind.FunctionSymbol
    assert first is not second
    # It owns its value and keeps nothing alive.
    del root, second
    gc.collect()
    assert alive() is None
    assert first == m.NodeKind.FunctionSymbol and first.name == "FunctionSymbol"


def test_enumeration_field_refers_into_its_node(m):
    d = m.Demangler()
    alive = weakref.ref(d)
    root = d.parse("??$f@$1?x@@3HA@@YAXXZ")
    assert str(root) == "void __cdecl f<&int x>(void)"
    tprn = root.name.components[-1].template_params[0]
    assert type(tprn) is m.TemplateParameterReferenceNode
    node_alive = weakref.ref(tprn)
    first = tprn.affinity
    assert type(first) is m.PointerAffinity
    assert first == m.PointerAffinity.Pointer
    assert first is not m.PointerAffinity.Pointer
    # While it lives, the field reads back as the very same object.
    assert tprn.affinity is first
    # It keeps the node object, and so the Demangler, alive.
    del d, root, tprn
    gc.collect()
    assert node_alive() is not None and alive() is not None
    assert first == m.PointerAffinity.Pointer and first.name == "Pointer"
    assert node_alive().affinity is first
    del first
    gc.collect()
    assert node_alive() is None and alive() is None


# --- the static properties __doc__ and __members__ ------------------------------

@pytest.mark.parametrize("enum", list(MEMBERS))
def test_doc_and_members_getters_keep_their_signatures(m, enum):
    E = getattr(m, enum)
    doc, members = vars(E)["__doc__"], vars(E)["__members__"]
    assert type(doc).__name__ == type(members).__name__ == "pybind11_static_property"
    assert doc.fget.__doc__ == "__doc__(arg0: handle) -> str\n"
    assert members.fget.__doc__ == "__members__(arg0: handle) -> dict\n"
    assert doc.fset is None and members.fset is None
    text = "Members:" + "".join("\n\n  " + name for name, _ in MEMBERS[enum])
    assert doc.fget(E) == text
    # Read through a member, the property still gives the class's text.
    assert getattr(E, MEMBERS[enum][0][0]).__doc__ == text
    assert list(members.fget(E)) == [name for name, _ in MEMBERS[enum]]


def test_doc_getter_refuses_anything_but_an_enumeration_class():
    # pybind11's getter read any argument as a type object: garbage text,
    # UnicodeDecodeError, and within some dozens of calls a crash.
    r = run_child(f"""
        import inspect
        enums = {list(MEMBERS)!r}
        refused = 0
        for name in enums:
            E = getattr(m, name)
            getter = vars(E)["__doc__"].fget
            member = next(iter(E.__members__.values()))
            for arg in (member, E(99), 5, None, "Members:", m.Demangler, m.Node, type, object()):
                for _ in range(20):
                    try:
                        getter(arg)
                    except TypeError:
                        refused += 1
                    else:
                        raise AssertionError((name, arg))
            # Any enumeration class, and a class derived from one, is read.
            other = getattr(m, enums[(enums.index(name) + 1) % len(enums)])
            assert getter(other) == other.__doc__
            Derived = type("Derived", (E,), {{}})
            assert getter(Derived) == E.__doc__
            assert inspect.getdoc(E) == inspect.cleandoc(getter(E))
        print(refused)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(len(MEMBERS) * 9 * 20)


def test_members_getter_reads_through_members_as_before(m):
    getter = vars(m.CallingConv)["__members__"].fget
    assert getter(m.CallingConv.Cdecl) == m.CallingConv.__members__
    with pytest.raises(AttributeError):
        getter(5)
