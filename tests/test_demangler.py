"""Demangler: the arguments parse takes and refuses, the error flag, the roots
of each kind of name, and the lifetime of everything a parse returns."""
import gc
import importlib.util
import json
import sys
import weakref

import pytest

from conftest import MODULE, run_child
from walker import walk

NAME = "?f@ns@@YAXPAH0@Z"
RENDERING = "void __cdecl ns::f(int *, int *)"


class Str(str):
    def __str__(self):
        return "garbage"


class Bytes(bytes):
    def __bytes__(self):
        return b"garbage"


class ByteArray(bytearray):
    pass


def parse_refused_prefix(m):
    return ("parse(): incompatible function arguments. The following argument types are "
            "supported:\n"
            f"    1. (self: {MODULE}.Demangler, arg0: str) -> {MODULE}.SymbolNode\n\n"
            "Invoked with: ")


def test_new_demangler_has_no_error(m):
    assert m.Demangler().error is False


@pytest.mark.parametrize("convert", [
    str, lambda s: s.encode(), lambda s: bytearray(s.encode()),
    Str, lambda s: Bytes(s.encode()), lambda s: ByteArray(s.encode()),
], ids=["str", "bytes", "bytearray", "str-subclass", "bytes-subclass", "bytearray-subclass"])
def test_accepted_argument_types(m, convert):
    d = m.Demangler()
    root = d.parse(convert(NAME))
    assert d.error is False
    assert type(root) is m.FunctionSymbolNode
    assert str(root) == RENDERING
    assert [c.name for c in root.name.components] == ["ns", "f"]


def test_str_is_read_as_utf8(m):
    d = m.Demangler()
    root = d.parse("?\u00e9t\u00e9@@3HA")
    assert str(root) == "int \u00e9t\u00e9"
    assert root.name.components[0].name == "\u00e9t\u00e9"


def test_full_length_is_handed_over(m):
    # An embedded NUL does not end the text: what follows the name is simply
    # left over, while a NUL inside the name is part of it.
    assert str(m.Demangler().parse("?x@@3HA\0zz")) == "int x"
    assert m.Demangler().parse(b"?x\0y@@3HA").name.components[0].name == "x\0y"


@pytest.mark.parametrize("call", [
    lambda d: d.parse(1),
    lambda d: d.parse(None),
    lambda d: d.parse(1.5),
    lambda d: d.parse(memoryview(b"?x@@3HA")),
    lambda d: d.parse(["?x@@3HA"]),
    lambda d: d.parse(object()),
    lambda d: d.parse("?x@@3HA\ud800"),
    lambda d: d.parse(),
    lambda d: d.parse("?x@@3HA", "?y@@3HA"),
    lambda d: d.parse(arg0="?x@@3HA"),
    lambda d: d.parse(name="?x@@3HA"),
], ids=["int", "None", "float", "memoryview", "list", "object", "lone-surrogate", "no-argument",
        "two-arguments", "keyword-arg0", "keyword-name"])
def test_refused_arguments(m, call):
    d = m.Demangler()
    with pytest.raises(TypeError) as info:
        call(d)
    assert str(info.value).startswith(parse_refused_prefix(m))
    # The refused call left the demangler untouched.
    assert d.error is False
    assert str(d.parse(NAME)) == RENDERING
    assert d.error is False


def test_refused_call_after_failure_keeps_the_flag(m):
    d = m.Demangler()
    assert d.parse("x") is None
    with pytest.raises(TypeError):
        d.parse(None)
    assert d.error is True


def test_refused_argument_is_not_kept(m):
    class Other:
        pass
    d = m.Demangler()
    arg = Other()
    before = sys.getrefcount(arg)
    with pytest.raises(TypeError):
        d.parse(arg)
    assert sys.getrefcount(arg) == before


@pytest.mark.parametrize("make", [lambda: Str("?x@@3HA"), lambda: Bytes(b"?x@@3HA"),
                                  lambda: ByteArray(b"?x@@3HA")],
                         ids=["str", "bytes", "bytearray"])
def test_each_accepted_argument_is_kept_until_the_demangler_goes(m, make):
    arg = make()
    before = sys.getrefcount(arg)
    d = m.Demangler()
    d.parse(arg)
    d.parse(arg)
    assert sys.getrefcount(arg) == before + 2
    d.parse("x")
    d.parse(arg)  # kept even when the demangler no longer runs
    assert sys.getrefcount(arg) == before + 3
    del d
    gc.collect()
    assert sys.getrefcount(arg) == before


def test_demangler_refuses_arguments(m):
    with pytest.raises(TypeError) as info:
        m.Demangler(1)
    assert str(info.value).startswith(
        "__init__(): incompatible constructor arguments. The following argument types are "
        f"supported:\n    1. {MODULE}.Demangler()\n")


# (name, class, kind, rendering). A hashed name is the text through its
# closing "@" (and a "??_R4@" right after it); anything else left over after
# a complete name is ignored.
ROOTS = [
    ("?x@@3HA", "VariableSymbolNode", "VariableSymbol", "int x"),
    ("?x@@3HAxyz", "VariableSymbolNode", "VariableSymbol", "int x"),
    ("?f@@YAXXZ", "FunctionSymbolNode", "FunctionSymbol", "void __cdecl f(void)"),
    ("?f@@YAXXZ?g@@YAXXZ", "FunctionSymbolNode", "FunctionSymbol", "void __cdecl f(void)"),
    ("??@a1b2c3@", "SymbolNode", "Md5Symbol", "??@a1b2c3@"),
    ("??@a1b2c3@xyz", "SymbolNode", "Md5Symbol", "??@a1b2c3@"),
    ("??@a1b2c3@??_R4@", "SymbolNode", "Md5Symbol", "??@a1b2c3@??_R4@"),
    ("??@a1b2c3@??_R4@x", "SymbolNode", "Md5Symbol", "??@a1b2c3@??_R4@"),
    (".?AVA@@", "VariableSymbolNode", "VariableSymbol", "class A `RTTI Type Descriptor Name'"),
    (".PAH", "VariableSymbolNode", "VariableSymbol", "int *`RTTI Type Descriptor Name'"),
    ("??_R0?AVA@@@8", "VariableSymbolNode", "VariableSymbol", "class A `RTTI Type Descriptor'"),
    ("??_7A@@6B@", "SpecialTableSymbolNode", "SpecialTableSymbol", "const A::`vftable'"),
    ("??_B?1??f@@YAXXZ@51", "LocalStaticGuardVariableNode", "LocalStaticGuardVariable",
     "`void __cdecl f(void)'::`2'::`local static guard'{2}"),
    ("??_C@_02PCEFGMJL@hi?$AA@", "EncodedStringLiteralNode", "EncodedStringLiteral", '"hi"'),
    ("??__Ex@@YAXXZ", "FunctionSymbolNode", "FunctionSymbol",
     "void __cdecl `dynamic initializer for 'x''(void)"),
]


@pytest.mark.parametrize("name, cls, kind, rendering", ROOTS)
def test_root_by_kind_of_name(m, name, cls, kind, rendering):
    d = m.Demangler()
    root = d.parse(name)
    assert d.error is False
    assert type(root) is getattr(m, cls)
    assert isinstance(root, m.SymbolNode) and isinstance(root, m.Node)
    assert root.kind == getattr(m.NodeKind, kind)
    assert str(root) == rendering
    walk(m, root)


@pytest.mark.parametrize("name", ["??@a1b2c3@", "??@a1b2c3@tail", "??@a1b2c3@??_R4@"])
def test_hashed_name_is_one_component_viewed_in_the_text(m, name):
    root = m.Demangler().parse(name)
    (component,) = root.name.components
    assert type(component) is m.NamedIdentifierNode
    assert component.name == str(root)
    assert name.startswith(component.name)


@pytest.mark.parametrize("name", [
    "", "x", "?", ".", "??@abc",
    # The two names that must end where they end.
    ".?AVA@@x", ".PAHx", "??_R0?AVA@@@8x",
    # Special names the demangler does not read.
    "??_A", "??_P",
    # Roots that the demangler builds before it fails: a local static guard
    # whose scope fails but which ends in the visibility mark, a special
    # table whose scope fails. Rendering them would read unset members.
    "??_B5", "??_76", "??_76B@",
])
def test_failed_parse(m, name):
    for text in (name, name.encode(), bytearray(name.encode())):
        d = m.Demangler()
        assert d.parse(text) is None
        assert d.error is True


def test_failed_demangler_fails_for_good(m):
    d = m.Demangler()
    assert d.parse("x") is None
    assert d.error is True
    # The demangler clears its flag when it reads a pointer type, so running
    # it on ".PAH" would succeed: a failed Demangler must not run it at all.
    for name in ["?f@@YAXXZ", "??@a1b2c3@", ".PAH", "?x@@3PAHA", "?x@@3HA"]:
        assert d.parse(name) is None, name
        assert d.error is True


def test_failure_after_success_keeps_earlier_results(m):
    d = m.Demangler()
    root = d.parse(NAME)
    assert d.parse("??_B5") is None
    assert d.error is True
    assert d.parse(NAME) is None
    assert str(root) == RENDERING
    walk(m, root)


def test_init_again_does_nothing(m):
    d = m.Demangler()
    assert d.parse("x") is None
    assert d.__init__() is None
    assert d.error is True
    assert d.parse("?x@@3HA") is None

    d = m.Demangler()
    first = d.parse("?f@@YAXV?$A@H@@@Z")
    assert d.__init__() is None
    assert d.error is False
    # Back-reference tables carry over: a new Demangler would refuse "0".
    second = d.parse("?g@@YAX0@Z")
    assert str(second) == "void __cdecl g(class A<int>)"
    assert str(first) == "void __cdecl f(class A<int>)"


def test_two_parses_give_distinct_objects(m):
    d = m.Demangler()
    first = d.parse("?x@@3HA")
    second = d.parse("?x@@3HA")
    assert first is not second
    assert str(first) == str(second) == "int x"
    assert first is not m.Demangler().parse("?x@@3HA")


def test_bytearray_changes_after_parse_change_nothing(m):
    text = bytearray(NAME.encode())
    d = m.Demangler()
    root = d.parse(text)
    comps = root.name.components

    def check():
        assert str(root) == RENDERING
        assert [c.name for c in root.name.components] == ["ns", "f"]
        assert [c.name for c in comps] == ["ns", "f"]

    text[1:3] = b"XY"
    check()
    text[:] = b"?" * len(text)
    check()
    text.extend(b"z" * 1_000_000)  # moves the buffer
    check()
    text.clear()
    check()
    del text
    gc.collect()
    check()


def test_result_outlives_the_demangler_and_every_other_reference(m):
    d = m.Demangler()
    alive = weakref.ref(d)
    root = d.parse(Str(NAME))
    del d
    gc.collect()
    assert alive() is not None
    seen = walk(m, root)
    assert str(root) == RENDERING
    deep = root.signature.params[1].pointee
    del root, seen
    gc.collect()
    assert alive() is not None
    assert str(deep) == "int"
    assert deep.primitive_kind == m.PrimitiveKind.Int
    del deep
    gc.collect()
    assert alive() is None


def test_demangler_goes_with_its_last_object(m):
    d = m.Demangler()
    alive = weakref.ref(d)
    d.parse("?x@@3HA")
    del d
    gc.collect()
    assert alive() is None


def test_plain_values_keep_nothing_alive(m):
    d = m.Demangler()
    alive = weakref.ref(d)
    root = d.parse("??$f@$1?x@@3HA@@YAXXZ")
    tprn = root.name.components[-1].template_params[0]
    values = [root.kind, str(root), tprn.ThunkOffsets, tprn.thunk_offset_count,
              tprn.is_member_pointer, d.error]
    del d, root, tprn
    gc.collect()
    assert alive() is None
    assert values[0] == m.NodeKind.FunctionSymbol
    assert values[1] == "void __cdecl f<&int x>(void)"


@pytest.mark.parametrize("target, attr", [
    ("demangler", "error"), ("demangler", "other"),
    ("node", "kind"), ("node", "name"), ("node", "other"),
    ("enum", "value"), ("enum", "name"), ("enum", "other"),
])
def test_attributes_cannot_be_set_or_deleted(m, target, attr):
    obj = {"demangler": m.Demangler(), "node": m.Demangler().parse("?x@@3HA"),
           "enum": m.Qualifiers.Const}[target]
    before = getattr(obj, attr, None)
    with pytest.raises(AttributeError):
        setattr(obj, attr, 1)
    with pytest.raises(AttributeError):
        delattr(obj, attr)
    assert getattr(obj, attr, None) == before


def test_uninitialised_objects_are_refused():
    # Objects made with __new__ alone wrap nothing. Every way of reading them
    # must raise TypeError; a crash fails this test, not the suite.
    r = run_child("""
        import json, pickle
        results = {}

        def probe(label, fn):
            try:
                fn()
            except TypeError:
                results[label] = "TypeError"
            except BaseException as e:
                results[label] = type(e).__name__
            else:
                results[label] = "no error"

        def properties(cls):
            return sorted({n for k in cls.__mro__ for n, v in vars(k).items()
                           if isinstance(v, property)})

        classes = [v for v in vars(m).values() if isinstance(v, type) and issubclass(v, m.Node)]
        class Sub(m.FunctionSymbolNode):
            pass
        for cls in classes + [Sub]:
            obj = cls.__new__(cls)
            probe(f"{cls.__name__} str", lambda: str(obj))
            probe(f"{cls.__name__} __str__", lambda: m.Node.__str__(obj))
            for name in properties(cls):
                probe(f"{cls.__name__}.{name}", lambda: getattr(obj, name))

        adjustor = m.ThunkSignatureNode.ThisAdjustor
        obj = adjustor.__new__(adjustor)
        for name in properties(adjustor):
            probe(f"ThisAdjustor.{name}", lambda: getattr(obj, name))

        obj = m.Demangler.__new__(m.Demangler)
        probe("Demangler.parse", lambda: obj.parse("?x@@3HA"))
        probe("Demangler.parse bytearray", lambda: obj.parse(bytearray(b"?x@@3HA")))
        probe("Demangler.error", lambda: obj.error)

        enums = [v for v in vars(m).values() if isinstance(v, type) and hasattr(v, "__members__")]
        for cls in enums:
            obj = cls.__new__(cls)
            for label, fn in [("value", lambda: obj.value), ("name", lambda: obj.name),
                              ("int", lambda: int(obj)), ("str", lambda: str(obj)),
                              ("repr", lambda: repr(obj)), ("hash", lambda: hash(obj)),
                              ("eq", lambda: obj == cls(0)), ("ne", lambda: obj != cls(0)),
                              ("getstate", lambda: obj.__getstate__()),
                              ("pickle", lambda: pickle.dumps(obj))]:
                probe(f"{cls.__name__} {label}", fn)
        # Constructing such an object afterwards is what __init__ is for.
        late = m.Qualifiers.__new__(m.Qualifiers)
        late.__init__(3)
        results["late init"] = late.value
        late = m.Demangler.__new__(m.Demangler)
        late.__init__()
        results["late demangler"] = str(late.parse("?x@@3HA"))
        print(json.dumps(results))
    """)
    assert r.returncode == 0, r.stderr
    results = json.loads(r.stdout)
    assert results.pop("late init") == 3
    assert results.pop("late demangler") == "int x"
    wrong = {k: v for k, v in results.items() if v != "TypeError"}
    assert not wrong
    # Every class was probed: 28 node classes and a subclass, the record,
    # the Demangler and the 13 enumerations.
    assert len({k.split()[0].split(".")[0] for k in results}) == 28 + 1 + 1 + 1 + 13


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi")
def test_exhausted_memory_while_wrapping_results():
    # Fails each allocation of a parse and of reads that make new wrappers in
    # turn: each attempt ends with a result or MemoryError, never a crash.
    r = run_child("""
        import gc, _testcapi
        class T(m.Node):
            pass
        # pybind11 caches a Python subclass's bases on its first object; a
        # failure while it sets up that cache is not this module's to handle.
        T.__new__(T)
        reads = [
            lambda: m.Demangler().parse("?f@ns@@YAXPAH0@Z"),
            lambda: m.Demangler().parse(bytearray(b"?f@ns@@YAXPAH0@Z")),
            lambda: m.Demangler().parse("?f@ns@@YAXPAH0@Z").signature.params[0].pointee,
            lambda: m.Demangler().parse("??$f@$1?x@@3HA@@YAXXZ").name.components[-1]
                    .template_params[0].affinity,
            lambda: m.Demangler().parse("?x@@3HA").kind,
            lambda: m.NodeKind(3),
            lambda: m.Node.__new__(m.Node),
            lambda: T.__new__(T),
        ]
        failures = 0
        for read in reads:
            for k in range(60):
                gc.collect()
                error = None
                _testcapi.set_nomemory(k, k + 1)
                try:
                    read()
                except (MemoryError, RuntimeError) as e:
                    error = e
                finally:
                    _testcapi.remove_mem_hooks()
                if isinstance(error, RuntimeError):
                    # A list that could not be allocated.
                    assert type(error.__cause__) is MemoryError, repr(error)
                failures += error is not None
        assert failures > len(reads)
        print(str(m.Demangler().parse("?f@ns@@YAXPAH0@Z")))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == RENDERING


# Names whose result depends on what the Demangler's back-reference tables
# already hold: a Demangler that inherited a previous one's tables would read
# them differently.
FRESH_TABLES = [
    # Function parameter 0 does not exist yet: an error on a new Demangler.
    ("?f@@YAXPAH@Z", "?g@@YAX0@Z", None),
    # Name 0 is the name being parsed, not one memorised before.
    ("?x@name@@3HA", "?y@0@3HA", "int y::y"),
]


@pytest.mark.parametrize("first, name, rendering", FRESH_TABLES)
def test_a_new_demangler_starts_from_empty_tables(m, first, name, rendering):
    # On one Demangler the tables carry over from parse to parse...
    d = m.Demangler()
    d.parse(first)
    carried = d.parse(name)
    assert carried is not None and str(carried) != rendering
    del d, carried
    # ...but never from one Demangler to the next, whatever the released
    # one did: parsed, failed, or grew its arena past its first block.
    for previous in [first, "?g@@YAX0@Z", "?" + "a" * 3000 + "@@3HA",
                     "?f@@YAX" + "PAH" * 400 + "@Z"]:
        gone = m.Demangler()
        gone.parse(previous)
        del gone
        gc.collect()
        d = m.Demangler()
        assert not d.error
        root = d.parse(name)
        assert (None if root is None else str(root)) == rendering, previous
        assert d.error == (rendering is None)
        del d, root


def test_a_demangler_is_not_reused_while_its_tree_lives(m):
    # Each root keeps its Demangler, whose arena holds the tree: making,
    # using and releasing many more Demanglers meanwhile leaves every kept
    # tree as it was.
    names = ["?f@@YAXPAH@Z", "?x@@3HA", "??0A@@QAE@XZ", "?g@N@@YAHPBD_N@Z"]
    kept = [(name, m.Demangler().parse(name)) for name in names]
    expected = [(name, str(root), [str(p) for p in root.signature.params or []]
                 if hasattr(root, "signature") else None) for name, root in kept]
    for i in range(200):
        d = m.Demangler()
        d.parse("?h@@YAXPAN" + "PAH" * (i % 5) + "@Z")
        del d
        if i % 50 == 0:
            gc.collect()
    assert [(name, str(root), [str(p) for p in root.signature.params or []]
             if hasattr(root, "signature") else None) for name, root in kept] == expected


def test_subclass_demanglers_are_released_like_any_other(m):
    class Sub(m.Demangler):
        pass

    for make in [Sub, m.Demangler, Sub]:
        d = make()
        assert str(d.parse("?f@@YAXPAH@Z")) == "void __cdecl f(int *)"
        assert d.parse("?g@@YAX0@Z") is not None
        del d
        fresh = make()
        assert fresh.parse("?g@@YAX0@Z") is None and fresh.error
