"""Node-array members as Python lists: None versus empty, identity of the
elements, lifetimes, and a list that cannot be allocated."""
import gc
import importlib.util
import weakref

import pytest

from conftest import run_child


def root_of(m, name):
    d = m.Demangler()
    root = d.parse(name)
    assert root is not None and not d.error, name
    return root


@pytest.mark.parametrize("name, rendering, expected", [
    # The parameter list holds the ellipsis alone: an array of count 0.
    ("?f@@YAXZZ", "void __cdecl f(...)", []),
    # The parameter list is marked void: no array at all.
    ("?f@@YAXXZ", "void __cdecl f(void)", None),
    ("?f@@YAXHD@Z", "void __cdecl f(int, char)", ["int", "char"]),
])
def test_params_empty_list_versus_none(m, name, rendering, expected):
    root = root_of(m, name)
    assert str(root) == rendering
    params = root.signature.params
    if expected is None:
        assert params is None
    else:
        assert type(params) is list
        assert [str(p) for p in params] == expected
        assert all(isinstance(p, m.TypeNode) for p in params)


def test_template_params_none_for_a_plain_name(m):
    root = root_of(m, "?f@ns@@YAXXZ")
    assert all(c.template_params is None for c in root.name.components)


@pytest.mark.parametrize("name, components", [
    ("?x@@3HA", [("NamedIdentifierNode", "x")]),
    ("?f@ns@outer@@YAXXZ", [("NamedIdentifierNode", "outer"), ("NamedIdentifierNode", "ns"),
                            ("NamedIdentifierNode", "f")]),
    ("??0A@@QAE@XZ", [("NamedIdentifierNode", "A"), ("StructorIdentifierNode", "A")]),
    ("??H@YAHHH@Z", [("IntrinsicFunctionIdentifierNode", "operator+")]),
])
def test_components_in_rendering_order(m, name, components):
    comps = root_of(m, name).name.components
    assert [(type(c).__name__, str(c)) for c in comps] == components


def test_each_read_is_a_new_list_of_the_same_elements(m):
    qn = root_of(m, "?f@ns@outer@@YAXXZ").name
    first = qn.components
    second = qn.components
    assert first is not second
    assert len(first) == len(second) == 3
    assert all(a is b for a, b in zip(first, second))
    # Changing one list touches neither the other nor the node.
    first.clear()
    assert len(second) == 3
    assert [str(c) for c in qn.components] == ["outer", "ns", "f"]
    assert all(a is b for a, b in zip(second, qn.components))


def test_elements_are_shared_with_other_properties(m):
    sig = root_of(m, "?f@@YAXPAH@Z").signature
    p = sig.params[0]
    assert p.pointee is sig.params[0].pointee


def test_back_referenced_parameter_is_the_same_object(m):
    # The second parameter repeats the first through back-reference 0.
    root = root_of(m, "?f@@YAXPAH0@Z")
    assert str(root) == "void __cdecl f(int *, int *)"
    params = root.signature.params
    assert len(params) == 2
    assert params[0] is params[1]
    assert isinstance(params[0], m.PointerTypeNode)


@pytest.mark.parametrize("name, rendering", [
    ("??0A@@QAE@XZ", "public: __thiscall A::A(void)"),
    ("??1?$B@H@ns@@QAE@XZ", "public: __thiscall ns::B<int>::~B<int>(void)"),
])
def test_structor_class_is_the_component_before_it(m, name, rendering):
    root = root_of(m, name)
    assert str(root) == rendering
    comps = root.name.components
    assert isinstance(comps[-1], m.StructorIdentifierNode)
    assert comps[-1].class_ is comps[-2]


def test_list_outlives_every_other_reference(m):
    d = m.Demangler()
    alive = weakref.ref(d)
    comps = d.parse("?f@ns@outer@@YAXXZ").name.components
    del d
    gc.collect()
    assert alive() is not None
    assert [str(c) for c in comps] == ["outer", "ns", "f"]
    assert [c.name for c in comps] == ["outer", "ns", "f"]
    del comps
    gc.collect()
    assert alive() is None


def test_single_element_outlives_its_list(m):
    d = m.Demangler()
    alive = weakref.ref(d)
    param = d.parse("?f@@YAXHPBD@Z").signature.params[1]
    del d
    gc.collect()
    assert alive() is not None
    assert str(param) == "char const *"
    assert str(param.pointee) == "char const"
    del param
    gc.collect()
    assert alive() is None


def test_elements_of_a_back_referenced_array_outlive_the_tree(m):
    d = m.Demangler()
    root = d.parse("?f@@YAXV?$A@H@@0@Z")
    first, second = root.signature.params
    assert first is second
    tp = first.qualified_name.components[-1].template_params
    del d, root, first, second
    gc.collect()
    assert [str(t) for t in tp] == ["int"]


def nomem_child(m_setup, parent, read):
    """Code that fails each allocation of `read` in turn, one at a time.

    Every element wrapper holds a reference to `parent`, so a list or an
    element leaked on a failed read shows in its reference count.
    """
    return f"""
        import gc, sys, _testcapi
        {m_setup}
        before = sys.getrefcount({parent})
        outcomes = set()
        for k in range(200):
            gc.collect()
            error = result = None
            _testcapi.set_nomemory(k, k + 1)
            try:
                result = {read}
            except (MemoryError, RuntimeError) as e:
                error = e
            finally:
                _testcapi.remove_mem_hooks()
            if isinstance(error, RuntimeError):
                assert str(error) == "Could not allocate list object!", str(error)
                assert type(error.__cause__) is MemoryError, repr(error.__cause__)
                assert error.__suppress_context__
            if error is not None:
                outcomes.add(type(error).__name__)
            elif k > 20 and outcomes:
                break
        del result, error
        gc.collect()
        assert sys.getrefcount({parent}) == before, (sys.getrefcount({parent}), before)
        result = {read}
        print(sorted(outcomes), [str(x) for x in result])
    """


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi")
def test_list_allocation_failure_raises_and_the_process_goes_on():
    # Failing each allocation of a read in turn reaches the list itself
    # (RuntimeError caused by the MemoryError) and the element wrappers
    # (MemoryError); in the debug build neither may trip pybind11's assertion
    # that no error is pending.
    r = run_child(nomem_child(
        'qn = m.Demangler().parse("?f@ns@@YAXXZ").name', "qn",
        "qn.components"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['MemoryError', 'RuntimeError'] ['ns', 'f']"


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi")
def test_params_allocation_failure_raises_and_the_process_goes_on():
    r = run_child(nomem_child(
        'sig = m.Demangler().parse("?f@@YAXHPAD@Z").signature', "sig",
        "sig.params"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['MemoryError', 'RuntimeError'] ['int', 'char *']"
