"""Everything a user can do from Python with the module's objects, run with
the interpreter's allocators failing.

`operations(m)` lists each operation as (label, callable); a callable
returns a value that stands for its outcome (the text of the TypeError for a
call that must be refused). `sweep` runs one operation with every
allocation from the k-th on failing (`exhausted`), or with the k-th alone
failing (`once`), for k = 0, 1, 2, ... . Meant to run in a child process:
an operation that stops the process names itself on stdout first. By hand:
PYTHONPATH=<build dir> python tests/exhausted.py _ravel_d once [label part]
"""
import copy
import gc
import operator
import pickle
import sys
from functools import partial

import _testcapi

from walker import properties

# Names whose trees hold, between them, an object of every node class, the
# ThisAdjustor record and a non-empty value of every property.
NAMES = [
    "??$CallMethod@US@@$1??_91@$BA@AE@@YAXAAUS@@@Z",
    "?x@@3PAY02HA",
    "??__J?1??f@@YAAAUS@@XZ@51",
    "??R<lambda_0>@@QBE?A?<auto>@@XZ",
    "??_R1A@?0A@EA@Base@@8",
    "??_7A@B@@6BC@D@@@",
    "??_C@_01KBJDNOO@i?$AA@",
    "??$?0N@?$Foo@H@@QEAA@N@Z",
    "??__EFoo@@YAXXZ",
    "??$?BH@?$foo@N@@QEAAHXZ",
    "??__K_deg@@YAHO@Z",
    "??@a6a285da2eea70dba6b578022be61d81@",
    "??_EBase@@G3AEPAXI@Z",
    "?f8@@YAPQS@@HXZ",
    "??$?HH@S@@QEAAAEANH@Z",
    "??__E?i@C@@0HA@@YAXXZ",
    # A name whose parameter repeats the first by back-reference, and one
    # whose string literal is not valid UTF-8 when read.
    "?f@ns@@YAXPAH0@Z",
    "??_C@_02PCEFGMJL@hi?$AA@",
]


def refused(call, *exceptions):
    """The outcome of a call that must raise: its exception's type and the
    first line of its text (pybind11 writes "<repr raised Error>" for an
    argument whose repr failed)."""
    def run():
        try:
            call()
        except exceptions or (TypeError,) as e:
            return f"{type(e).__name__}: {str(e).splitlines()[0]}"
        raise AssertionError("not refused")
    run.raises = True
    return run


LOOSE = "outcome left to the interpreter"


def loose(call):
    """An operation that reaches the module through the interpreter's slot
    for a special method: when the interpreter fails to allocate the bound
    method, it falls back on its own default (identity for ==, the plain
    repr, "unhashable type", "not supported between instances") without a
    MemoryError, so only the process's survival is checked."""
    def run():
        try:
            call()
        except (TypeError, AttributeError, pickle.PicklingError) as e:
            if e.__cause__ is not None or e.__context__ is not None:
                raise
        return LOOSE
    run.raises = True
    return run


def interpreter_lost_the_error(e):
    """CPython 3.12, when the one allocation that fails is one it makes while
    raising an exception, reports an error return without an exception."""
    return type(e) is SystemError and str(e) == "error return without exception set"


def samples(m):
    """One node object of every node class and a ThisAdjustor, by class name,
    each read from a tree whose Demangler is gone."""
    found, seen = {}, {}
    stack = [m.Demangler().parse(name) for name in NAMES]
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen:
            continue
        seen[id(node)] = node  # kept alive, so that no id is reused
        found.setdefault(type(node).__name__, node)
        for prop, _ in properties(type(node)):
            try:
                value = getattr(node, prop)
            except UnicodeDecodeError:
                continue
            for v in value if isinstance(value, list) else [value]:
                if isinstance(v, (m.Node, m.ThunkSignatureNode.ThisAdjustor)):
                    stack.append(v)
    return found


# Operations make no function objects while allocations fail: CPython 3.12.1
# releases the code object once too often when MAKE_FUNCTION fails, so a
# nested lambda or generator expression would break the interpreter itself.

def setstate_new(E):
    o = E.__new__(E)
    o.__setstate__(2)
    return o.value


def init_again(m):
    d = m.Demangler()
    d.__init__()
    return d.error


def parse_failing(m):
    d = m.Demangler()
    return d.parse("?x@@"), d.error


def parse_twice(m):
    d = m.Demangler()
    return str(d.parse("?x@@3HA")), str(d.parse("?y@@3HA"))


def enum_operations(m):
    ops = []
    for name, E in vars(m).items():
        if not (isinstance(E, type) and "__members__" in vars(E)):
            continue
        members = list(E.__members__.values())
        x, y = members[1], members[-1]
        arithmetic = "__and__" in vars(E)
        doc_getter = vars(E)["__doc__"].fget
        members_getter = vars(E)["__members__"].fget
        ops += [
            (f"{name}.__doc__", lambda E=E: E.__doc__),
            (f"{name}.__members__", lambda E=E: list(E.__members__.items())),
            (f"{name} __doc__ getter", lambda f=doc_getter, E=E: f(E)),
            (f"{name} __doc__ getter on a member",
             refused(lambda f=doc_getter, x=x: f(x))),
            (f"{name} __doc__ getter on an int", refused(lambda f=doc_getter: f(5))),
            (f"{name} __doc__ getter on another class",
             refused(lambda f=doc_getter: f(m.Demangler))),
            (f"{name} __members__ getter", lambda f=members_getter, E=E: list(f(E).items())),
            (f"{name} __members__ getter on a member",
             lambda f=members_getter, x=x: list(f(x).items())),
            (f"{name} __members__ getter on an int",
             refused(lambda f=members_getter: f(5), AttributeError)),
            (f"{name}(value)", lambda E=E, x=x: E(x.value)),
            (f"{name}(value without a member)", lambda E=E: E(99).name),
            (f"{name}(text)", refused(lambda E=E: E("1"))),
            (f"{name}()", refused(lambda E=E: E())),
            (f"{name}(value=)", lambda E=E: E(value=1)),
            (f"{name}(value=text)", refused(lambda E=E: E(value="1"))),
            (f"{name}(value=, another keyword)", refused(lambda E=E: E(value=1, other=2))),
            (f"{name} __setstate__(state=)",
             lambda x=x: (x.__setstate__(state=3), x.value)),
            (f"{name} __eq__(other=)", loose(lambda E=E, x=x: E.__eq__(x, other=x))),
            (f"{name}(bad keyword)", refused(lambda E=E: E(valu=1))),
            (f"repr({name} member)", loose(lambda x=x: repr(x))),
            (f"str({name} member)", loose(lambda x=x: str(x))),
            (f"str({name} without a member)", loose(lambda E=E: str(E(99)))),
            (f"{name} member.name", lambda x=x: x.name),
            (f"{name} member.value", lambda x=x: x.value),
            (f"int({name} member)", lambda x=x: int(x)),
            (f"index({name} member)", lambda x=x: operator.index(x)),
            (f"hash({name} member)", loose(lambda x=x: hash(x))),
            (f"{name} ==", loose(lambda x=x, y=y: (x == x, x == y, x == 1, x == None))),  # noqa: E711
            (f"{name} !=", loose(lambda x=x, y=y: (x != x, x != y, x != 1, x != None))),  # noqa: E711
            (f"{name} __eq__ unbound", loose(lambda E=E, x=x: E.__eq__(x, x))),
            (f"{name} __eq__ on a non-member", loose(lambda E=E, x=x: E.__eq__(5, x))),
            (f"{name} __getstate__", lambda x=x: x.__getstate__()),
            (f"{name} __setstate__", lambda x=x: (x.__setstate__(3), x.value)),
            (f"{name} __init__ again", lambda x=x: (x.__init__(3), x.value)),
            (f"{name} __setstate__ on a new object", partial(setstate_new, E)),
            (f"pickle {name}", loose(lambda x=x: pickle.loads(pickle.dumps(x)))),
            (f"copy {name}", loose(lambda x=x: copy.copy(x))),
            (f"{name} as a dict key", loose(lambda x=x: {x: 1}[x])),
        ]
        if arithmetic:
            big = members[-1].value * 2 + 1  # allocates its int object
            ops += [
                (f"{name} ordering",
                 loose(lambda x=x, y=y: (x < y, x <= 1, x > y, x >= 2))),
                (f"{name} bit operators",
                 loose(lambda x=x, y=y: (x & y, x | y, x ^ y, 1 & x, 1 | x, 1 ^ x, ~x))),
                (f"{name} large value", lambda E=E, big=big: (E(big).value, int(E(big)) | 1)),
                (f"{name} with text",
                 loose(lambda x=x: (x < "1", x | "1", x == "1"))),
                (f"{name} with a bad text",
                 loose(refused(lambda x=x: x < "a", ValueError))),
            ]
        else:
            ops += [
                (f"{name} ordering", refused(lambda x=x, y=y: x < y)),
                (f"{name} against another enumeration",
                 loose(lambda x=x: x == m.Demangler)),
            ]
    return ops


def node_operations(m, nodes):
    wrong = m.Demangler()
    ops = []
    for name, node in sorted(nodes.items()):
        ops.append((f"str({name})", lambda n=node: str(n)))
        ops.append((f"repr({name})", lambda n=node: type(repr(n))))
        ops.append((f"hash({name})", lambda n=node: hash(n) == hash(n)))
        ops.append((f"pickle {name}", refused(lambda n=node: pickle.dumps(n))))
        for prop, p in properties(type(node)):
            def read(n=node, prop=prop):
                try:
                    value = getattr(n, prop)
                except UnicodeDecodeError as e:
                    return f"UnicodeDecodeError: {e}"
                if isinstance(value, list):
                    return [str(v) if isinstance(v, m.Node) else v for v in value]
                if isinstance(value, m.Node):
                    return str(value)
                if isinstance(value, m.ThunkSignatureNode.ThisAdjustor):
                    return type(value)
                return value
            ops.append((f"{name}.{prop}", read))
            ops.append((f"{name}.{prop} getter on a wrong object",
                        refused(lambda f=p.fget: f(wrong))))
        if isinstance(node, m.Node):
            cls = type(node)
            ops.append((f"{name}()", refused(lambda cls=cls: cls())))
            ops.append((f"{name}.__new__ then read",
                        refused(lambda cls=cls: cls.__new__(cls).kind)))
            ops.append((f"{name}.__str__ unbound", lambda cls=cls, n=node: cls.__str__(n)))
            ops.append((f"{name}.__str__ on a wrong object",
                        refused(lambda cls=cls: cls.__str__(wrong))))
    return ops


def change_class(m, *bases):
    """An object of a new subclass of Demangler moved to a new class of
    `bases`, which has had no object of its own yet."""
    d = type("D", (m.Demangler,), {"__slots__": ()})()
    d.__class__ = type("E", bases, {"__slots__": ()})
    return type(d).__name__, str(d.parse("?x@@3HA"))


def demangler_operations(m):
    d = m.Demangler()  # for calls refused with its repr in the message
    ops = [
        ("Demangler()", lambda: m.Demangler().error),
        ("Demangler(1)", refused(lambda: m.Demangler(1))),
        ("Demangler(x=1)", refused(lambda: m.Demangler(x=1))),
        ("Demangler.__init__ again", partial(init_again, m)),
        ("Demangler.__new__ then parse",
         refused(lambda: m.Demangler.__new__(m.Demangler).parse("?x@@3HA"))),
        ("parse()", refused(lambda: d.parse())),
        ("parse(1)", refused(lambda: d.parse(1))),
        ("parse(name=)", refused(lambda: d.parse(name="?x@@3HA"))),
        ("parse(lone surrogate)", refused(lambda: d.parse("?\ud800@@3HA"))),
        ("parse unbound", lambda: str(m.Demangler.parse(m.Demangler(), "?x@@3HA"))),
        ("parse failing", partial(parse_failing, m)),
        ("parse and drop", lambda: m.Demangler().parse("?f@ns@@YAXPAH0@Z") and None),
        ("parse twice", partial(parse_twice, m)),
        ("error", lambda: m.Demangler().error),
        ("module attributes", lambda: (m.__version__, m.__doc__, m.__name__)),
        ("subclass", lambda: type("Sub", (m.Demangler,), {})().error),
        # Called from Python, so that an error CPython loses while raising the
        # refusal is reported as the interpreter's own loss.
        ("__class__ to the same bound bases", lambda: change_class(m, m.Demangler)),
        ("__class__ to other bound bases", refused(lambda: change_class(m, m.Node, m.Demangler))),
    ]
    for name in NAMES:
        for form, text in (("str", name), ("bytes", name.encode()),
                           ("bytearray", bytearray(name.encode()))):
            ops.append((f"parse {form} {name}", lambda t=text: str(m.Demangler().parse(t))))
    return ops


def operations(m):
    nodes = samples(m)
    return enum_operations(m) + node_operations(m, nodes) + demangler_operations(m)


def attempt(op, k, once):
    """(True, value) or (False, exception) of `op` with allocations failing."""
    # Empty the interpreter's free lists of dicts and lists, so that the
    # operation's own dicts and lists are allocated, and can fail.
    drained = [{} for _ in range(100)], [[] for _ in range(100)]  # noqa: F841
    _testcapi.set_nomemory(k, k + 1 if once else 0)
    try:
        value = op()
    except BaseException as e:  # noqa: B036 - whatever it is, it is reported
        _testcapi.remove_mem_hooks()
        return False, e
    _testcapi.remove_mem_hooks()
    return True, value


def caused_by_memory(e):
    """Whether `e` is a MemoryError or was raised while handling one."""
    seen = set()
    while e is not None and id(e) not in seen:
        if isinstance(e, MemoryError):
            return True
        seen.add(id(e))
        e = e.__cause__ or e.__context__
    return False


def sweep(op, mode, limit=2000):
    """Runs `op` with allocations failing from k = 0 on, until it succeeds
    (`exhausted`), or for each k up to the count of allocations that it
    needs (`once`); gives (last k, failures that are not memory's, wrong
    values)."""
    expected = op()
    bad, wrong = [], []
    k = 0
    needed = None
    if mode == "once":
        # The count of allocations: where the exhausted run first succeeds.
        needed = sweep(op, "exhausted", limit)[0]
    while k < limit:
        ok, value = attempt(op, k, mode == "once")
        if ok:
            if value != expected:
                wrong.append((k, value))
            if mode == "exhausted" or k > needed:
                break
        elif not caused_by_memory(value) and not (
                mode == "once" and getattr(op, "raises", False)
                and interpreter_lost_the_error(value)):
            bad.append((k, f"{type(value).__name__}: {value}"))
        k += 1
    return k, bad, wrong


def main(m, mode, selected=None):
    """Sweeps every operation (or those whose label contains `selected`),
    then runs each once more with nothing failing: prints the label of each
    operation before its sweep ("op ..."), a line per operation that
    misbehaves ("bad ...", "changed ...") and a summary ("done ...")."""
    gc.collect()
    ops = [(label, op) for label, op in operations(m) if not selected or selected in label]
    expected = [op() for _, op in ops]
    attempts = 0
    for label, op in ops:
        print("op", label, flush=True)
        k, bad, wrong = sweep(op, mode)
        attempts += k + 1
        if bad or wrong:
            print("bad", label, repr(bad[:3]), repr(wrong[:3]), flush=True)
    # The objects made before the sweep, and the classes, are unharmed.
    for (label, op), value in zip(ops, expected):
        if op() != value:
            print("changed", label, flush=True)
    print("done", len(ops), attempts, flush=True)


if __name__ == "__main__":
    import importlib
    main(importlib.import_module(sys.argv[1]), sys.argv[2], *sys.argv[3:])
