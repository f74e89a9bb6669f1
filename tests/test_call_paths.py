"""Demangler(), parse and str() behave the same whichever way they are called.

The common call shapes take a shorter way into the module than pybind11's
generic dispatch; these tests hold every other shape (subclasses, unbound
calls, argument unpacking, explicit __init__ and __str__) to the same
results, ties and errors.
"""
import gc
import json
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
