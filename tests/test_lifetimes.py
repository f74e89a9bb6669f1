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

from conftest import MODULE, run_child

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


# Python subclasses, each with its bases and the bound C++ types pybind11
# lays its objects out by. CPython sees all of them as one layout (their
# nearest bases of their own layout are the same root or sibling roots
# alike), so only the bound types tell whether an object may change class.
LAYOUTS = {
    "Z": ("m.Node", "Node"),
    "N": ("m.PrimitiveTypeNode", "PrimitiveTypeNode"),
    "P": ("m.PointerTypeNode", "PointerTypeNode"),
    "D": ("m.Demangler", "Demangler"),
    "Q": ("m.Qualifiers", "Qualifiers"),
    "X": ("m.Node, m.Demangler", "Node Demangler"),
    "X2": ("m.Node, m.Demangler", "Node Demangler"),
    "XM": ("Mixin, m.Node, m.Demangler", "Node Demangler"),
    "Y": ("m.Demangler, m.Node", "Demangler Node"),
    "XP": ("m.PointerTypeNode, m.Demangler", "PointerTypeNode Demangler"),
    "W": ("m.Demangler, m.Qualifiers", "Demangler Qualifiers"),
}

LAYOUT_CLASSES = """
import json
class Mixin:
    __slots__ = ()
classes = {}
for name, (bases, _) in LAYOUTS.items():
    classes[name] = type(name, eval(f"({bases},)"), {"__slots__": ()} if SLOTS else {})

def construct(obj):
    # As far as pybind11 lets an object of two bound bases be made: the
    # parts with a constructor constructed, a node part left empty.
    if isinstance(obj, m.Demangler):
        m.Demangler.__init__(obj)
    if isinstance(obj, m.Qualifiers):
        m.Qualifiers.__init__(obj, 1)
    return obj

def make(cls):
    return construct(cls.__new__(cls))

def use(obj):
    seen = [type(obj).__name__, obj.__class__.__name__]
    if isinstance(obj, m.Demangler):
        seen.append(str(obj.parse('?f@@YAXPAH@Z')))
    if isinstance(obj, m.Qualifiers):
        seen.append(int(obj))
    if isinstance(obj, m.Node):
        try:
            str(obj)
        except TypeError as e:
            seen.append(str(e))
    return seen
"""


# How the class is changed: through the attribute (the module's own
# descriptor) or through object's descriptor called by hand, which only
# CPython's own layout check stands behind.
CHANGES = {
    "attribute": "obj.__class__ = classes[new]",
    "object's descriptor": "object.__dict__['__class__'].__set__(obj, classes[new])",
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("construct_first", [True, False], ids=["constructed", "empty"])
@pytest.mark.parametrize("slots", [True, False], ids=["slots", "dict"])
def test_class_change_between_bound_base_lists(slots, construct_first, change):
    # Every ordered pair, on an object constructed before the change or only
    # after it: refused where the bound types differ (it would read outside
    # the object or one C++ type as another), and otherwise an object that
    # works as one made as the new class.
    r = run_child(f"LAYOUTS = {LAYOUTS!r}\nSLOTS = {slots!r}\nFIRST = {construct_first!r}\n"
                  f"CHANGE = {change!r}\n" + LAYOUT_CLASSES + """
results = {}
for old in classes:
    for new in classes:
        if old == new:
            continue
        obj = classes[old].__new__(classes[old])
        if FIRST:
            construct(obj)
        try:
            exec(CHANGE)
        except TypeError as e:
            results[f"{old}->{new}"] = ["TypeError", str(e)]
            continue
        try:
            if not FIRST:
                construct(obj)
            results[f"{old}->{new}"] = [use(obj) == use(make(classes[new])), use(obj)]
        except Exception as e:
            results[f"{old}->{new}"] = [False, repr(e)]
print(json.dumps(results))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout)
    for old, (_, old_layout) in LAYOUTS.items():
        for new, (_, new_layout) in LAYOUTS.items():
            if old == new:
                continue
            outcome, detail = results[f"{old}->{new}"]
            if old_layout == new_layout:
                assert outcome is True, (old, new, detail)
            else:
                assert [outcome, detail] == [
                    "TypeError", f"__class__ assignment: '{new}' object layout differs from '{old}'"]


def test_classes_with_two_bound_bases():
    # They can be defined and used as far as pybind11 allows: the Demangler
    # part of an object works, its node part wraps nothing, and a call of the
    # class still requires every bound part's constructor.
    r = run_child(f"LAYOUTS = {LAYOUTS!r}\nSLOTS = True\n" + LAYOUT_CLASSES + """
class XI(m.Node, m.Demangler):
    def __init__(self):
        m.Demangler.__init__(self)
results = {}
for name in ("X", "XM", "Y", "XP", "W"):
    obj = make(classes[name])
    results[name] = use(obj) + [isinstance(obj, m.Demangler), obj.error]
for name, cls in (("X", classes["X"]), ("Y", classes["Y"]), ("W", classes["W"]), ("XI", XI)):
    try:
        cls()
    except TypeError as e:
        results[name + "()"] = str(e)
print(json.dumps(results))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout)
    wraps_nothing = "object was created with __new__ alone and wraps nothing"
    rendering = "void __cdecl f(int *)"
    assert results == {
        "X": ["X", "X", rendering, wraps_nothing, True, False],
        "XM": ["XM", "XM", rendering, wraps_nothing, True, False],
        "Y": ["Y", "Y", rendering, wraps_nothing, True, False],
        "XP": ["XP", "XP", rendering, wraps_nothing, True, False],
        "W": ["W", "W", rendering, 1, True, False],
        "X()": "X: No constructor defined!",
        "Y()": f"{MODULE}.Node.__init__() must be called when overriding __init__",
        "W()": f"{MODULE}.Qualifiers.__init__() must be called when overriding __init__",
        "XI()": f"{MODULE}.Node.__init__() must be called when overriding __init__",
    }


# Refusals that CPython's own checks make, with their messages, and the
# layout check reached through the descriptor itself.
CLASS_REFUSALS = {
    "delete": ("del d.__class__", "can't delete __class__ attribute"),
    "not a class": ("d.__class__ = 1", "__class__ must be set to a class, not 'int' object"),
    "a bound class": ("d.__class__ = m.Demangler",
                      "__class__ assignment only supported for mutable types or ModuleType subclasses"),
    "not a bound class": ("d.__class__ = Plain", "__class__ assignment: 'Plain' object layout differs from 'D'"),
    "__dict__ against none": ("d.__class__ = E", "__class__ assignment: 'E' object layout differs from 'D'"),
    "through the descriptor": ("vars(m.Node)['__class__'].__set__(z, X)",
                               "__class__ assignment: 'X' object layout differs from 'Z'"),
    "descriptor on another root's object": (
        "vars(m.Node)['__class__'].__set__(d, D)",
        "descriptor '__class__' for '{m}.Node' objects doesn't apply to a 'D' object"),
}


def test_class_change_refusals():
    cases = json.dumps(CLASS_REFUSALS)
    r = run_child(f"""
import json, sys
events = []
sys.addaudithook(lambda event, args: events.append(args[1]) if event == "object.__setattr__" else None)
class D(m.Demangler):
    pass
class E(m.Demangler):
    __slots__ = ()
class Z(m.Node):
    __slots__ = ()
class X(m.Node, m.Demangler):
    __slots__ = ()
class Plain:
    pass
d = D()
z = Z.__new__(Z)
results = {{}}
for label, (code, _) in json.loads({cases!r}).items():
    try:
        exec(code)
    except TypeError as e:
        results[label] = str(e)
    else:
        results[label] = "assigned"
results["after"] = [type(d).__name__, d.__class__.__name__, type(z).__name__, len(events),
                    set(events) == {{"__class__"}}]
print(json.dumps(results))
""")
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout)
    # Every attempt that got as far as a class was audited, as CPython does.
    assert results.pop("after") == ["D", "D", "Z", 4, True]
    assert results == {label: text.format(m=MODULE) for label, (_, text) in CLASS_REFUSALS.items()}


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


def test_classes_made_through_a_derived_metaclass_are_told_apart_too():
    # A metaclass of one's own (derived from pybind11's, as it must be) makes
    # classes that CPython tells apart by the C++ classes they bind as well;
    # type.__new__ called by hand, which would skip that, is refused.
    r = run_child("""
        import json
        setter = object.__dict__['__class__'].__set__
        class Meta(type(m.Node)):
            def __new__(mcs, name, bases, ns):
                return super().__new__(mcs, name, bases, ns)
        class X(m.Node, m.Demangler, metaclass=Meta):
            __slots__ = ()
        class X2(m.Node, m.Demangler):
            __slots__ = ()
        class Z(m.Node):
            __slots__ = ()
        results = [X.__basicsize__ == X2.__basicsize__]
        x = X.__new__(X)
        m.Demangler.__init__(x)
        setter(x, X2)
        results.append(str(x.parse('?x@@3HA')))
        for cls in [Z, m.Demangler]:
            try:
                setter(x, cls)
            except TypeError as e:
                results.append(str(e))
        try:
            type.__new__(type(m.Node), "V", (m.Node, m.Demangler), {})
        except TypeError as e:
            results.append(str(e))
        print(json.dumps(results))
    """)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout) == [
        True, "int x",
        "__class__ assignment: 'Z' object layout differs from 'X2'",
        "__class__ assignment only supported for mutable types or ModuleType subclasses",
        "type.__new__(pybind11_type) is not safe, use pybind11_type.__new__()"]
