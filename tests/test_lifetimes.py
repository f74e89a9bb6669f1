"""Releasing chains of objects, changing an object's class, and collecting
cycles that pass through the ties between objects.

Each object read keeps the object it was read from alive, so a walk builds
a chain of wrappers as long as the walk; such chains are released here at
depths that would overflow any stack if each level took a C frame. Cycles
through ties (a node kept in the __dict__ of the Demangler it came from, a
text that refers to its Demangler) must be collected, and nothing reachable
may be. Everything runs in a child interpreter: a failure here is a signal.
"""
import json

import pytest

from conftest import run_child

# Follows one child of each node to the bottom of a tree: the chain of
# wrappers it leaves is as deep as the tree.
WALK = """
import gc, json, sys, threading, weakref

def step(p):
    if isinstance(p, m.VariableSymbolNode):
        return p.type
    if isinstance(p, m.FunctionSymbolNode):
        return p.signature
    if isinstance(p, m.PointerTypeNode):
        return p.pointee
    if isinstance(p, m.FunctionSignatureNode):
        params = p.params
        return params[0] if params else None
    if isinstance(p, m.TagTypeNode):
        return p.qualified_name
    if isinstance(p, m.QualifiedNameNode):
        return p.components[-1]
    if isinstance(p, m.IdentifierNode):
        params = p.template_params
        return params[0] if params else None
    return None

def deepest(p):
    depth = 0
    while True:
        q = step(p)
        if q is None:
            return p, depth
        p = q
        depth += 1
"""

# Each builds `p`, the last object of a chain `depth` objects long that
# nothing else refers to.
CHAINS = {
    "pointee": (
        "p, depth = deepest(m.Demangler().parse('?x@@3' + 'PA' * 4000 + 'HA'))",
        4000),
    "params": (
        "p, depth = deepest(m.Demangler().parse('?f@@YAX' + 'P6AX' * 4000 + 'H' + '@Z' * 4000 + '@Z'))",
        8000),
    "components and template_params": (
        "p, depth = deepest(m.Demangler().parse('?x@@3' + 'V?$A@' * 300 + 'H' + '@@' * 300 + 'A'))",
        900),
    # The last object is an enumeration value that refers into the last node.
    "enum value at the end": (
        "p, depth = deepest(m.Demangler().parse('?x@@3' + 'PA' * 4000 + 'HA'))\n"
        "p = p.primitive_kind",
        4000),
    # Python subclasses in the chain: each Demangler is one, and its text, a
    # str subclass, holds the last node of the Demangler before.
    "through Python subclasses": (
        "class S(str):\n"
        "    pass\n"
        "class D(m.Demangler):\n"
        "    pass\n"
        "p = None\n"
        "for i in range(2000):\n"
        "    s = S('?x@@3' + 'PA' * 20 + 'HA')\n"
        "    s.before = p\n"
        "    p, _ = deepest(D().parse(s))\n"
        "del s\n"
        "depth = 2000 * 21",
        42000),
    # Seven parses on one Demangler, each but the first reaching the one
    # before through a parameter back-reference: one chain of ~105,000.
    "back-references across parses": (
        "d = m.Demangler()\n"
        "d.parse('?f@@YAX' + 'PA' * 15000 + 'H@Z')\n"
        "for k in range(1, 7):\n"
        "    root = d.parse('?f@@YAX' + 'PA' * 14999 + 'P6AX' + str(k - 1) + '@Z' + '@Z')\n"
        "del d\n"
        "p, depth = deepest(root)\n"
        "del root",
        105000),
}

THREADS = {"main thread": None, "256 KiB thread": 256 * 1024, "64 KiB thread": 64 * 1024}


@pytest.mark.parametrize("thread", THREADS, ids=list(THREADS))
@pytest.mark.parametrize("chain", CHAINS, ids=list(CHAINS))
def test_deep_chain_is_released(chain, thread):
    build, least = CHAINS[chain]
    stack = THREADS[thread]
    body = "\n".join("    " + line for line in build.splitlines())
    r = run_child(WALK + f"""
def run():
{body}
    assert p is not None
    result["depth"] = depth
    probe = weakref.ref(p)
    del p
    result["released"] = probe() is None

result = {{}}
if {stack!r} is None:
    run()
else:
    threading.stack_size({stack!r})
    t = threading.Thread(target=run)
    t.start()
    t.join()
print(json.dumps(result))
""", timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    result = json.loads(r.stdout)
    assert result["depth"] >= least
    assert result["released"] is True


def test_chain_released_inside_another_release():
    # A chain released while another one is being released (from a text's
    # __del__ that drops a chain of another Demangler) is released too, and
    # a Demangler whose wrapper goes early frees nothing still in use.
    r = run_child(WALK + """
keep = {}
class S(str):
    def __del__(self):
        keep.pop("chain", None)

def run():
    keep["chain"], _ = deepest(m.Demangler().parse('?x@@3' + 'PA' * 4000 + 'HA'))
    probe = weakref.ref(keep["chain"])
    p, depth = deepest(m.Demangler().parse(S('?x@@3' + 'PA' * 4000 + 'HA')))
    last = p.primitive_kind
    del p
    del last
    return probe() is None and not keep

threading.stack_size(64 * 1024)
result = []
t = threading.Thread(target=lambda: result.append(run()))
t.start()
t.join()
print(json.dumps(result))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout) == [True]


# Each assigns __class__ on a live object; every one must raise TypeError.
# `ptr` is a pointer type node, `d` a Demangler that has parsed, `adj` a
# ThisAdjustor record, D/D0, N/N0, Q0/F0 Python subclasses of Demangler,
# PrimitiveTypeNode, Qualifiers and FuncClass (the 0s with no __dict__).
CLASS_CHANGES = {
    "node to a sibling node class": "ptr.__class__ = m.FunctionSignatureNode",
    "node to its base": "ptr.__class__ = m.Node",
    "node to Demangler": "ptr.__class__ = m.Demangler",
    "Demangler to a node class": "d.__class__ = m.PrimitiveTypeNode",
    "Demangler to an enumeration": "d.__class__ = m.Qualifiers",
    "enumeration member to Demangler": "m.Qualifiers.Const.__class__ = m.Demangler",
    "enumeration member to another enumeration": "m.Qualifiers.Const.__class__ = m.FuncClass",
    "enumeration field to another enumeration": "ptr.affinity.__class__ = m.CallingConv",
    "record to a node class": "adj.__class__ = m.Node",
    "bound object to a Python subclass": "ptr.__class__ = N",
    "Python subclass of Demangler to a node class": "D().__class__ = m.Node",
    "Python subclass of Demangler to Demangler": "D().__class__ = m.Demangler",
    "Python subclass of Demangler to one of a node class": "D().__class__ = N",
    "Python subclasses without __dict__, Demangler to node":
        "d0 = D0(); d0.parse('?x@@3HA'); d0.__class__ = N0; str(d0)",
    "Python subclasses without __dict__, node to Demangler":
        "n0 = N0.__new__(N0); n0.__class__ = D0; n0.parse('?x@@3HA')",
    "Python subclasses without __dict__, enumeration to another":
        "q0 = Q0(1); q0.__class__ = F0; q0.value",
    "Python subclasses without __dict__, enumeration to Demangler":
        "q0 = Q0(1); q0.__class__ = D0; q0.parse('?x@@3HA')",
}

CLASSES = """
import json
d = m.Demangler()
root = d.parse('?x@@3PEAHEA')
ptr = root.type
adj = m.Demangler().parse('?f@C@@$4PPPPPPPM@3AEXXZ').signature.this_adjust
class D(m.Demangler):
    pass
class N(m.PrimitiveTypeNode):
    pass
class D0(m.Demangler):
    __slots__ = ()
class N0(m.PrimitiveTypeNode):
    __slots__ = ()
class Q0(m.Qualifiers):
    __slots__ = ()
class F0(m.FuncClass):
    __slots__ = ()
"""


def test_class_of_an_object_cannot_be_changed():
    cases = json.dumps(CLASS_CHANGES)
    r = run_child(CLASSES + f"""
results = {{}}
for label, code in json.loads({cases!r}).items():
    try:
        exec(code)
    except TypeError:
        results[label] = "TypeError"
    else:
        results[label] = "assigned"
# Everything still is what it was.
results["after"] = [type(ptr).__name__, str(ptr), str(root), type(d).__name__,
                    m.Qualifiers.Const.__class__.__name__, int(m.Qualifiers.Const),
                    type(ptr.affinity).__name__, adj.static_offset]
print(json.dumps(results))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout)
    assert results.pop("after") == ["PointerTypeNode", "int *", "int *x", "Demangler",
                                    "Qualifiers", 1, "PointerAffinity", 4]
    assert results == {label: "TypeError" for label in CLASS_CHANGES}


def test_class_change_between_subclasses_of_demangler():
    # Python allows it between two Python subclasses of one class; the
    # object stays the same working Demangler (the second name's "0" is the
    # first name's parameter), and its nodes outlive it as before.
    r = run_child("""
import gc, json, weakref
results = []
for slots in (False, True):
    if slots:
        class D(m.Demangler):
            __slots__ = ()
        class E(m.Demangler):
            __slots__ = ()
    else:
        class D(m.Demangler):
            pass
        class E(m.Demangler):
            pass
    d = D()
    first = d.parse('?f@@YAXPAH@Z')
    d.__class__ = E
    second = d.parse('?g@@YAXPAD0@Z')
    probe = weakref.ref(d)
    del d
    gc.collect()
    results.append([type(probe()).__name__, str(first), str(second)])
    del first, second
    gc.collect()
    results.append(probe() is None)
print(json.dumps(results))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    expected = ["E", "void __cdecl f(int *)", "void __cdecl g(char *, int *)"]
    assert json.loads(r.stdout) == [expected, True, expected, True]


# Each changes a class attribute of a bound class; every one must raise
# TypeError and leave the class as it was.
ATTRIBUTE_CHANGES = {
    "method": "m.Node.__str__ = lambda self: 'x'",
    "parse": "m.Demangler.parse = None",
    "property": "del m.PointerTypeNode.pointee",
    "enumeration member": "m.Qualifiers.Const = 5",
    "record property": "m.ThunkSignatureNode.ThisAdjustor.static_offset = 0",
    "new attribute": "m.IntegerLiteralNode.extra = 1",
}


def test_classes_are_immutable():
    cases = json.dumps(ATTRIBUTE_CHANGES)
    r = run_child(f"""
import json
results = {{}}
for label, code in json.loads({cases!r}).items():
    try:
        exec(code)
    except TypeError as e:
        results[label] = "immutable type" in str(e)
    else:
        results[label] = "changed"
ptr = m.Demangler().parse('?x@@3PEAHEA').type
results["after"] = [str(ptr), str(ptr.pointee), int(m.Qualifiers.Const),
                    hasattr(m.IntegerLiteralNode, "extra")]
print(json.dumps(results))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout)
    assert results.pop("after") == ["int *", "int", 1, False]
    assert results == {label: True for label in ATTRIBUTE_CHANGES}


def test_subclasses_stay_mutable_and_usable(m):
    class D(m.Demangler):
        pass
    class Q(m.Qualifiers):
        pass
    class N(m.PointerTypeNode):
        pass
    D.extra = 1
    Q.extra = 2
    d = D()
    d.note = "kept"
    assert (D.extra, d.note, str(d.parse("?x@@3PEAHEA"))) == (1, "kept", "int *x")
    assert Q(1) == m.Qualifiers.Const and Q.extra == 2
    with pytest.raises(TypeError, match="No constructor defined!"):
        N()


# Each makes one cycle that passes through ties, 2000 times (the first one
# 20,000 times), keeping a weak reference to each Demangler; with nothing
# else referring to them, every Demangler must be collected.
CYCLES = {
    "node in the Demangler's __dict__": (20000,
        "d = D()\n"
        "d.last = d.parse('?x@@3HA')"),
    "node in the Demangler's __slots__": (2000,
        "d = DS()\n"
        "d.last = d.parse('?x@@3HA')"),
    "list of nodes in the Demangler's __dict__": (2000,
        "d = D()\n"
        "d.last = d.parse('?f@ns@@YAXH@Z').name.components"),
    "enumeration value in the Demangler's __dict__": (2000,
        "d = D()\n"
        "d.last = d.parse('?x@@3PEAHEA').type.affinity"),
    "record in the Demangler's __dict__": (2000,
        "d = D()\n"
        "d.last = d.parse('?f@C@@$4PPPPPPPM@3AEXXZ').signature.this_adjust"),
    "str text refers to its Demangler": (2000,
        "d = m.Demangler()\n"
        "s = S('?x@@3HA')\n"
        "s.d = d\n"
        "d.parse(s)\n"
        "del s"),
    "str text refers to its node": (2000,
        "d = m.Demangler()\n"
        "s = S('?x@@3HA')\n"
        "s.root = d.parse(s)\n"
        "del s"),
    "bytes text refers to its Demangler": (2000,
        "d = m.Demangler()\n"
        "s = B(b'?x@@3HA')\n"
        "s.d = d\n"
        "d.parse(s)\n"
        "del s"),
    "bytearray text refers to its Demangler": (2000,
        "d = m.Demangler()\n"
        "s = BA(b'?x@@3HA')\n"
        "s.d = d\n"
        "d.parse(s)\n"
        "del s"),
}


@pytest.mark.parametrize("cycle", CYCLES, ids=list(CYCLES))
def test_cycles_through_ties_are_collected(cycle):
    times, build = CYCLES[cycle]
    body = "\n".join("    " + line for line in build.splitlines())
    r = run_child(f"""
import gc, json, weakref
class D(m.Demangler):
    pass
class DS(m.Demangler):
    __slots__ = ("last",)
class S(str):
    pass
class B(bytes):
    pass
class BA(bytearray):
    pass
probes = []
for i in range({times}):
{body}
    probes.append(weakref.ref(d))
    del d
live_before = sum(p() is not None for p in probes)
gc.collect()
print(json.dumps([live_before, sum(p() is not None for p in probes)]))
""", timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    live_before, live_after = json.loads(r.stdout)
    assert live_after == 0
    # The collector ran by itself as well: the cycles did not pile up.
    assert live_before < CYCLES[cycle][0]


def test_nothing_reachable_is_collected():
    # The collector runs at nearly every allocation while trees are walked,
    # kept in cycles and dropped; every object still reachable stays valid,
    # and a cycle is collected only once nothing outside refers into it.
    r = run_child("""
import gc, json, weakref
gc.set_threshold(1)
class D(m.Demangler):
    pass
names = {
    '?f@ns@@YAXPAH0@Z': 'void __cdecl ns::f(int *, int *)',
    '??$f@$1?x@@3HA@@YAXXZ': 'void __cdecl f<&int x>(void)',
    '?x@@3PEAHEA': 'int *x',
    '?f@C@@$4PPPPPPPM@3AEXXZ': None,
}
kept, probes, wrong = [], [], []
for round in range(3):
    for name, rendering in names.items():
        d = D()
        root = d.parse(name)
        d.root = root
        kept.append((root.name.components[-1], str(root.name.components[-1]), rendering, str(root)))
        if rendering is not None and str(root) != rendering:
            wrong.append(name)
        probes.append(weakref.ref(d))
        del d, root
        gc.collect()
wrong += [text for node, text, rendering, full in kept if str(node) != text]
alive_while_kept = sum(p() is not None for p in probes)
kept.clear()
gc.collect()
print(json.dumps([wrong, alive_while_kept, len(probes), sum(p() is not None for p in probes)]))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    wrong, alive_while_kept, made, alive_after = json.loads(r.stdout)
    assert wrong == []
    assert alive_while_kept == made
    assert alive_after == 0


def test_finalizer_that_resurrects_a_node_keeps_its_demangler():
    # The collector runs the text's finalizer before it breaks the cycle; the
    # node the finalizer saves keeps the whole tree and its Demangler, so it
    # stays readable, and the cycle is collected once it is dropped. (The
    # collector clears weak references into the cycle before finalizers run,
    # so the Demangler is found through the node's referents instead.)
    r = run_child("""
import gc, json, weakref
saved = []
class S(str):
    def __del__(self):
        saved.append(self.root)
d = m.Demangler()
s = S('?f@ns@@YAXPAH0@Z')
s.root = d.parse(s)
del d, s
gc.collect()
node = saved.pop()
d = [o for o in gc.get_referents(node) if type(o) is m.Demangler][0]
probe = weakref.ref(d)
result = [str(node), str(node.signature.params[1].pointee), str(node.name.components[0]),
          str(d.parse('?g@@YAXPAD@Z'))]
del node, d
gc.collect()
result.append(probe() is None)
print(json.dumps(result))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout) == ["void __cdecl ns::f(int *, int *)", "int", "ns",
                                    "void __cdecl g(char *)", True]


def test_traversal_reports_ties(m):
    import gc

    class S(str):
        pass
    d = m.Demangler()
    s = S("?x@@3PEAHEA")
    root = d.parse(s)
    ptr = root.type
    affinity = ptr.affinity
    components = root.name.components
    assert all(gc.is_tracked(o) for o in (d, root, ptr, affinity, components[0]))
    assert s in gc.get_referents(d)
    assert d in gc.get_referents(root)
    assert root in gc.get_referents(ptr)
    assert ptr in gc.get_referents(affinity)
    assert gc.get_referents(components[0]) == [root.name, type(components[0])]
