"""Demangler(), parse, str() and the property getters behave the same
whichever way they are called.

The common call shapes take a shorter way into the module than pybind11's
generic dispatch; these tests hold every other shape (subclasses, unbound
calls, argument unpacking, explicit __init__ and __str__, getters called
through the dispatcher itself) to the same results, ties and errors.
"""
import gc
import importlib.util
import json
import os
import sys

import pytest

from conftest import MODULE, run_child

NAME = "?f@ns@@YAXPAH0@Z"
RENDERING = "void __cdecl ns::f(int *, int *)"


def nodes(root):
    """Every node reachable through node and list properties (first reads)."""
    seen, out, stack = set(), [], [root]
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen:
            continue
        seen.add(id(node))
        out.append(node)
        for klass in type(node).__mro__:
            for name, value in vars(klass).items():
                if isinstance(value, property):
                    v = getattr(node, name)
                    if type(v) is list:
                        stack.extend(e for e in v if hasattr(e, "kind"))
                    elif hasattr(v, "kind") and not hasattr(type(v), "__members__"):
                        stack.append(v)
    return out


@pytest.mark.parametrize("call", [
    lambda d, t: d.parse(t),
    lambda d, t: type(d).parse(d, t),
    lambda d, t: (lambda p: p(t))(d.parse),
    lambda d, t: d.parse(*[t]),
    lambda d, t: d.parse(*[t], **{}),
    lambda d, t: getattr(d, "parse")(t),
], ids=["method", "unbound", "stored-bound", "unpacked", "empty-kwargs", "getattr"])
@pytest.mark.parametrize("form", [str, str.encode, lambda s: bytearray(s.encode())],
                         ids=["str", "bytes", "bytearray"])
def test_parse_call_shapes(m, call, form):
    text = form(NAME)
    before = sys.getrefcount(text)
    d = m.Demangler()
    root = call(d, text)
    assert type(root) is m.FunctionSymbolNode
    assert str(root) == RENDERING and d.error is False
    # Every shape keeps the text, and the result keeps the Demangler.
    assert sys.getrefcount(text) == before + 1
    del d
    gc.collect()
    assert str(root.signature.params[0]) == "int *"
    del root
    gc.collect()
    assert sys.getrefcount(text) == before


class Sub:
    """Python subclasses of Demangler, made per module under test."""

    @staticmethod
    def plain(m):
        class D(m.Demangler):
            pass
        return D

    @staticmethod
    def with_init(m):
        class D(m.Demangler):
            def __init__(self):
                super().__init__()
        return D


@pytest.mark.parametrize("make", [Sub.plain, Sub.with_init], ids=["plain", "with-init"])
def test_subclass_of_demangler(m, make):
    D = make(m)
    d = D()
    assert d.error is False
    root = d.parse(NAME)
    assert str(root) == RENDERING
    assert d.parse("x") is None and d.error is True
    assert d.parse(NAME) is None
    del d
    gc.collect()
    assert str(root) == RENDERING
    with pytest.raises(TypeError) as info:
        D().parse(1)
    assert str(info.value).startswith("parse(): incompatible function arguments.")


def test_subclass_that_skips_base_init(m):
    class D(m.Demangler):
        def __init__(self):
            pass
    with pytest.raises(TypeError) as info:
        D()
    assert str(info.value) == f"{MODULE}.Demangler.__init__() must be called when overriding __init__"


@pytest.mark.parametrize("call", [
    lambda m: m.Demangler.parse(object(), NAME),
    lambda m: m.Demangler.parse(NAME),
    lambda m: m.Demangler.parse(m.Demangler().parse(NAME), NAME),
    lambda m: m.Demangler().parse(NAME, **{"x": 1}),
], ids=["foreign-self", "no-self", "node-as-self", "unknown-keyword"])
def test_parse_refused_on_every_shape(m, call):
    with pytest.raises(TypeError) as info:
        call(m)
    assert str(info.value).startswith(
        "parse(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. (self: {MODULE}.Demangler, arg0: str) -> {MODULE}.SymbolNode\n")


@pytest.mark.parametrize("call", [
    lambda m: m.Demangler(None),
    lambda m: m.Demangler(x=1),
    lambda m: m.Demangler(*[1], **{}),
], ids=["positional", "keyword", "unpacked"])
def test_constructor_refused_on_every_shape(m, call):
    with pytest.raises(TypeError) as info:
        call(m)
    assert str(info.value).startswith(
        "__init__(): incompatible constructor arguments. The following argument types are "
        f"supported:\n    1. {MODULE}.Demangler()\n")


@pytest.mark.parametrize("call", [
    lambda m: m.Demangler(),
    lambda m: m.Demangler(None),
    lambda m: m.Demangler(x=1),
    lambda m: m.Demangler(None, x=1),
], ids=["plain", "positional", "keyword", "both"])
def test_constructor_call_site_seen_many_times(m, call):
    # Once a call site has seen the class a few times the interpreter calls
    # the class's own vectorcall from it: every call gives what the first
    # one gave.
    outcomes = set()
    for _ in range(50):
        try:
            d = call(m)
            outcomes.add((type(d), d.error, str(d.parse(NAME))))
        except TypeError as e:
            outcomes.add(str(e))
    assert len(outcomes) == 1
    (outcome,) = outcomes
    if isinstance(outcome, str):
        assert outcome.startswith("__init__(): incompatible constructor arguments.")
    else:
        assert outcome == (m.Demangler, False, RENDERING)


def test_constructor_shapes(m):
    for d in (m.Demangler(), m.Demangler(**{}), m.Demangler(*[])):
        assert d.error is False and str(d.parse(NAME)) == RENDERING


def test_init_again_changes_nothing(m):
    # A second __init__, however called, leaves the demangler as it was:
    # its flag and its back-reference tables carry on.
    d = m.Demangler()
    first = d.parse("?g@@YAXPAUA@@0@Z")
    assert m.Demangler.__init__(d) is None
    assert d.__init__() is None
    # "0" refers to the first parameter type the tables hold (here A *).
    assert str(d.parse("?h@@YAX0@Z")) == "void __cdecl h(struct A *)"
    assert str(first) == "void __cdecl g(struct A *, struct A *)"
    d.parse("x")
    m.Demangler.__init__(d)
    assert d.error is True


def test_str_shapes_agree(m):
    root = m.Demangler().parse("??$f@$1?x@@3HA@@YAXPAY01H@Z")
    for node in nodes(root):
        text = m.Node.__str__(node)
        assert type(text) is str
        assert str(node) == text == f"{node}" == format(node) == type(node).__str__(node)
    assert str(root) == "void __cdecl f<&int x>(int (*)[2])"


def test_getters_called_directly_refuse_what_is_not_their_class(m):
    # Every getter, called by hand with something other than one object of
    # its class, raises pybind11's TypeError listing its signature; None
    # included, which pybind11 would hand to a member-function accessor as a
    # null pointer. A crash fails this test, not the suite.
    r = run_child("""
        import json
        classes = [v for v in vars(m).values() if isinstance(v, type) and issubclass(v, m.Node)]
        classes += [m.ThunkSignatureNode.ThisAdjustor, m.Demangler]
        root = m.Demangler().parse("?x@@3HA")
        results = {}
        for cls in classes:
            for name, prop in vars(cls).items():
                if not isinstance(prop, property):
                    continue
                signature = prop.fget.__doc__.splitlines()[0]
                for label, call in [("None", lambda: prop.fget(None)), ("int", lambda: prop.fget(1)),
                                    ("none", lambda: prop.fget()),
                                    ("two", lambda: prop.fget(root, root)),
                                    ("keyword", lambda: prop.fget(self=root))]:
                    try:
                        call()
                        outcome = "no error"
                    except TypeError as e:
                        text = str(e)
                        outcome = "ok" if text.startswith(
                            "(): incompatible function arguments. The following argument types "
                            "are supported:\\n    1. " + signature + "\\n\\nInvoked with: ") else text
                    results[f"{cls.__name__}.{name} {label}"] = outcome
        for label, call in [("None", lambda: m.Node.__str__(None)), ("int", lambda: m.Node.__str__(1))]:
            try:
                call()
                results["__str__ " + label] = "no error"
            except TypeError as e:
                results["__str__ " + label] = "ok" if str(e).startswith(
                    "__str__(): incompatible function arguments.") else str(e)
        print(json.dumps(results))
    """)
    assert r.returncode == 0, r.stderr[-2000:]
    results = json.loads(r.stdout)
    assert {k: v for k, v in results.items() if v != "ok"} == {}
    assert "Node.kind None" in results and "Demangler.error None" in results
    assert len(results) > 5 * 60


# --- property reads: the compiled getters against pybind11's dispatcher ------------

def tree_classes(m):
    """The classes whose properties are read on a tree: the node classes,
    ThisAdjustor and Demangler."""
    classes = [v for v in vars(m).values() if isinstance(v, type) and issubclass(v, m.Node)]
    return classes + [m.ThunkSignatureNode.ThisAdjustor, m.Demangler]


def dispatch(prop, obj):
    """The getter of `prop` called on `obj` through pybind11's dispatcher:
    a builtin function's tp_call goes to its C function directly, never to
    the vectorcall that a fast path installs."""
    function = getattr(prop.fget, "__func__", prop.fget)
    return type(function).__call__(function, obj)


def sample_objects(m):
    """One object of every node class and of ThisAdjustor, from real names."""
    from test_walk import NAMES
    from walker import walk
    found, keep = {}, []
    for name, _ in NAMES:
        d = m.Demangler()
        keep.append(d)
        for node in walk(m, d.parse(name)).nodes:
            found.setdefault(type(node), node)
            if type(node) is m.ThunkSignatureNode:
                found.setdefault(type(node.this_adjust), node.this_adjust)
    found[m.Demangler] = keep[0]
    return found, keep


def vectorcall_of(function):
    """The vectorcall pointer of a builtin function object (PyCFunctionObject:
    after the object header, m_ml, m_self, m_module and m_weakreflist)."""
    import ctypes
    return ctypes.c_void_p.from_address(id(function) + 6 * ctypes.sizeof(ctypes.c_void_p)).value


@pytest.mark.skipif(os.environ.get("RAVEL_NO_FAST_PATHS") == "1",
                    reason="build without the fast paths")
def test_every_tree_property_has_a_compiled_getter(m):
    # The layout read above: a builtin of its own has a vectorcall, a
    # pybind11 function left alone has none.
    assert vectorcall_of(len) is not None
    assert vectorcall_of(vars(m.Node)["__str__"].__func__) is None
    owners = {}
    classes = [v for v in vars(m).values() if isinstance(v, type)] + [m.ThunkSignatureNode.ThisAdjustor]
    for cls in classes:
        for name, prop in vars(cls).items():
            if isinstance(prop, property):
                function = getattr(prop.fget, "__func__", prop.fget)
                owners.setdefault(vectorcall_of(function), []).append(f"{cls.__qualname__}.{name}")
    # The getters of one compiled getter each; the others (the
    # enumerations' own properties, and ThunkOffsets, whose conversion is
    # pybind11's) share the dispatcher's shorter way in.
    generic = {"TemplateParameterReferenceNode.ThunkOffsets"}
    missing = []
    for cls in tree_classes(m):
        for name, prop in vars(cls).items():
            if isinstance(prop, property) and f"{cls.__qualname__}.{name}" not in generic:
                function = getattr(prop.fget, "__func__", prop.fget)
                if owners.get(vectorcall_of(function)) != [f"{cls.__qualname__}.{name}"]:
                    missing.append(f"{cls.__qualname__}.{name}")
    assert missing == []


def same_read(m, prop, fast, slow):
    """Whether two results of one read are alike as pybind11 makes them."""
    if type(fast) is not type(slow):
        return False
    if type(fast) is list:
        return len(fast) == len(slow) and all(a is b for a, b in zip(fast, slow))
    if type(fast) is m.NodeKind:
        # A new owned copy per read.
        return fast == slow and fast is not slow
    if isinstance(fast, (m.Node, m.ThunkSignatureNode.ThisAdjustor)) or hasattr(type(fast), "__members__"):
        # Wrappers of a node or of a field: the live one is found again.
        return fast is slow
    return fast == slow


def test_every_read_matches_the_dispatcher(m):
    objects, keep = sample_objects(m)
    compared = []
    for cls, obj in objects.items():
        for klass in cls.__mro__:
            for name, prop in vars(klass).items():
                if not isinstance(prop, property):
                    continue
                fast = getattr(obj, name)
                slow = dispatch(prop, obj)
                assert same_read(m, prop, fast, slow), (cls.__qualname__, name, fast, slow)
                # And the other way round: a wrapper made by the dispatcher
                # is found by the getter.
                del fast
                slow = dispatch(prop, obj)
                assert same_read(m, prop, getattr(obj, name), slow), (cls.__qualname__, name)
                compared.append(f"{klass.__qualname__}.{name}")
    assert set(compared) >= {f"{c.__qualname__}.{n}" for c in tree_classes(m)
                             for n, p in vars(c).items() if isinstance(p, property)}


def test_getters_accept_and_refuse_what_the_dispatcher_does(m):
    # Every getter, on an object of every class (its own, a subclass, a base,
    # an unrelated one): the same result or the same error either way in.
    # A getter that took a wrong object would read another class's memory:
    # a crash fails this test, not the suite.
    r = run_child("""
        import json, sys
        sys.path.insert(0, %r)
        from test_call_paths import dispatch, sample_objects, same_read, tree_classes
        objects, keep = sample_objects(m)
        class Sub(m.Demangler):
            pass
        objects[Sub] = Sub()
        objects[m.NodeKind] = m.NodeKind.FunctionSymbol
        bad = []
        for cls in tree_classes(m):
            for name, prop in vars(cls).items():
                if not isinstance(prop, property):
                    continue
                for other, obj in objects.items():
                    outcomes = []
                    for call in (lambda: prop.fget(obj), lambda: dispatch(prop, obj)):
                        try:
                            outcomes.append(("ok", call()))
                        except TypeError as e:
                            outcomes.append(("TypeError", str(e)))
                    (a, x), (b, y) = outcomes
                    accepted = isinstance(obj, cls)
                    if a != b or (a == "ok") != accepted or (
                            a == "ok" and not same_read(m, prop, x, y)) or (a != "ok" and x != y):
                        bad.append([cls.__qualname__, name, other.__qualname__, a, b])
        print(json.dumps(bad))
    """ % os.path.dirname(os.path.abspath(__file__)))
    assert r.returncode == 0, r.stderr[-2000:]
    assert json.loads(r.stdout) == []


# (read, objects it adds to the reference count of the object read from while
# the result lives): a new wrapper of a node or field is tied to it, a wrapper
# alive already is returned without a new tie, kind and plain values keep
# nothing, a list's new elements are tied one each.
TIES = [
    ("pointer.pointee", "pointer", 1),
    ("signature.call_convention", "signature", 1),
    ("signature.qualifiers", "signature", 1),
    ("thunk.this_adjust", "thunk", 1),
    ("thunk.this_adjust.static_offset", "thunk", 0),
    ("signature.kind", "signature", 0),
    ("signature.variadic", "signature", 0),
    ("root.name.components[0].name", "root", 0),
    # The first parameter is alive already (`pointer`), the second is not.
    ("signature.params", "signature", 1),
    ("root.signature", "root", 0),
    ("root.name", "root", 1),
    ("demangler.error", "demangler", 0),
]


@pytest.mark.parametrize("read, parent, ties", TIES, ids=[t[0] for t in TIES])
def test_reads_tie_the_object_read_from_as_pybind11_does(m, read, parent, ties):
    demangler = m.Demangler()
    root = demangler.parse("?f@@YAXPAHPAD@Z")
    thunk = m.Demangler().parse("?f@A@@W3AEXXZ").signature
    signature = root.signature
    pointer = signature.params[0]
    names = dict(demangler=demangler, root=root, thunk=thunk, signature=signature, pointer=pointer)
    obj = names[parent]
    gc.collect()
    # Counted outside the asserts, whose rewriting holds references of its own.
    before = sys.getrefcount(obj)
    first = eval(read, names)
    after_first = sys.getrefcount(obj)
    # The collector sees each new tie as a reference of the object that holds
    # it (objects alive before the read keep the ties they were made with).
    holders = [h for h in (first if type(first) is list else [first])
               if not any(h is known for known in names.values())]
    seen = sum(any(r is obj for r in gc.get_referents(h)) for h in holders)
    del holders
    # A second read while the first result lives finds the same wrappers:
    # no further tie.
    second = eval(read, names)
    after_second = sys.getrefcount(obj)
    assert same_read(m, None, first, second)
    del first, second
    gc.collect()
    after_release = sys.getrefcount(obj)
    assert (after_first, after_second, after_release) == (before + ties, before + ties, before)
    assert seen == ties


def test_a_dead_wrapper_leaves_nothing_behind(m):
    # Its registry entry goes with it: the next read makes a new wrapper that
    # refers to the same node, which a stale entry would have been handed.
    import weakref
    pointer = m.Demangler().parse("?f@@YAXPAH@Z").signature.params[0]
    field = weakref.ref(pointer.pointee)
    assert field() is None
    for _ in range(3):
        p = pointer.pointee
        assert type(p) is m.PrimitiveTypeNode and str(p) == "int"
        assert p.kind == m.NodeKind.PrimitiveType
        del p


def test_wrappers_outlive_everything_they_were_read_from(m):
    d = m.Demangler()
    root = d.parse("?f@A@@W3AEXPAH@Z")
    signature = root.signature
    kept = [signature.this_adjust, signature.call_convention, signature.params[0].pointee,
            signature.kind, signature.params]
    del d, root, signature
    gc.collect()
    adjust, convention, pointee, kind, params = kept
    assert adjust.static_offset == 4
    assert convention == m.CallingConv.Thiscall
    assert str(pointee) == "int" and str(params[0]) == "int *"
    # A thunk's signature has the kind of a plain one.
    assert kind == m.NodeKind.FunctionSignature


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi")
@pytest.mark.parametrize("setup, parent, read, expected", [
    ("obj = m.Demangler().parse('?f@@YAXPAH@Z').signature.params[0]", "obj", "obj.pointee", "int"),
    ("obj = m.Demangler().parse('?f@@YAXPAH@Z').signature", "obj", "obj.call_convention",
     "CallingConv.Cdecl"),
    ("obj = m.Demangler().parse('?f@@YAXPAH@Z').signature", "obj", "obj.kind",
     "NodeKind.FunctionSignature"),
    ("obj = m.Demangler()", "obj", "obj.parse('?f@@YAXPAH@Z')", "void __cdecl f(int *)"),
    ("obj = m.Demangler", "obj", "obj().parse('?x@@3HA')", "int x"),
], ids=["node", "enumeration-field", "kind", "parse", "Demangler"])
def test_reads_under_failing_allocations(m, setup, parent, read, expected):
    # Each allocation of the read failed in turn: MemoryError each time (in
    # the debug build without tripping pybind11's assertion that no error is
    # pending), nothing leaked, and the same read succeeds afterwards.
    r = run_child(f"""
        import gc, sys, _testcapi
        {setup}
        before = sys.getrefcount({parent})
        failures = 0
        for k in range(60):
            gc.collect()
            result = None
            _testcapi.set_nomemory(k, k + 1)
            try:
                result = {read}
            except MemoryError:
                failures += 1
            finally:
                _testcapi.remove_mem_hooks()
            del result
        gc.collect()
        assert sys.getrefcount({parent}) == before, (sys.getrefcount({parent}), before)
        print(failures > 0, str({read}))
    """)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split(None, 1) == ["True", expected + "\n"]


def test_a_kind_read_is_a_value_of_its_own(m):
    # Each read is a new object holding its own copy: it survives its node,
    # ignores a second __init__ or __setstate__ as any constructed object
    # does, copies and pickles by value, and goes cleanly with a weak
    # reference on it.
    import copy
    import pickle
    import weakref
    root = m.Demangler().parse("?f@@YAXPAH@Z")
    kinds = [root.kind, root.signature.kind, root.signature.params[0].kind]
    assert kinds[0] is not root.kind
    del root
    gc.collect()
    assert kinds == [m.NodeKind.FunctionSymbol, m.NodeKind.FunctionSignature,
                     m.NodeKind.PointerType]
    kind = kinds[1]
    assert kind.__setstate__(int(m.NodeKind.Md5Symbol)) is None
    assert kind.__init__(int(m.NodeKind.Md5Symbol)) is None
    assert kind == m.NodeKind.FunctionSignature and int(kind) == int(m.NodeKind.FunctionSignature)
    for clone in [copy.copy(kind), copy.deepcopy(kind), pickle.loads(pickle.dumps(kind))]:
        assert clone == kind and clone is not kind
    probe = weakref.ref(kinds[2])
    del kinds, kind
    gc.collect()
    assert probe() is None
