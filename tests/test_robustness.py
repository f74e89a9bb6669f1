"""No text stops the process: names nested deeper than any stack, renderings
that grow quadratically or exponentially, exhausted memory, small thread
stacks. Every case runs in a child interpreter, so that a crash is a failed
test; each call's time and the child's peak memory are measured there.
"""
import json
import os
import shutil
import subprocess
import textwrap

import pytest

from conftest import run_child
import adversarial

TESTS = os.path.dirname(os.path.abspath(__file__))
UNDNAME = shutil.which("llvm-undname") or "/usr/lib/llvm-19/bin/llvm-undname"
HAVE_UNDNAME = os.access(UNDNAME, os.X_OK)

# Under AddressSanitizer (the CI's third build) memory figures mean nothing
# and everything is slower.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

MIB = 1 << 20
MAX_TEXT = 32 * 1024  # the longest text parse accepts (README)
# Far above what a guarded call takes (under 50 ms measured), far below what
# the failure modes take (seconds, or no end).
CALL_SECONDS = 10.0 if SANITIZED else 2.0
PEAK_GROWTH = 64 * MIB

SIZES = (1024, 30 * 1024, 8 * MIB)

# What each family gives at each of SIZES. "node": parsed and rendered as
# LLVM renders it; "MemoryError": a rendering while parsing went over the
# budget; None: a failed parse (above MAX_TEXT: refused unread).
LINEAR = ("node", "node", None)
EXPECTED = {
    "pointers": LINEAR,
    "pointers32": LINEAR,
    "references": LINEAR,
    "arrays": LINEAR,
    "function_pointers": LINEAR,
    "function_parameters": LINEAR,
    "parameters": LINEAR,
    "long_identifier": LINEAR,
    "hashed": LINEAR,
    "templates": ("node", "MemoryError", None),
    "template_arguments": ("node", "MemoryError", None),
    "local_scopes": ("node", "MemoryError", None),
    "open_templates": (None, None, None),
    "template_symbols": (None, None, None),
    "string_literal": (None, None, None),
    "backref_doubling": ("MemoryError", "MemoryError", None),
}

# Helpers for the child: each attempt records its outcome and time. The
# child's address space is capped, so that a build without its guard fails
# these tests instead of taking the machine's memory.
PRELUDE = f"""
import json, resource, sys, threading, time
sys.path.insert(0, {TESTS!r})
import adversarial
if not {SANITIZED!r}:
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def attempt(call):
    start = time.perf_counter()
    try:
        value = call()
    except MemoryError:
        value = "MemoryError"
    return value, time.perf_counter() - start

def outcome(value):
    if value is None or value == "MemoryError":
        return value
    return "node"

def one(text):
    # parse, str() of the result, then a plain name on the same Demangler.
    d = m.Demangler()
    root, t_parse = attempt(lambda: d.parse(text))
    r = dict(length=len(text), parse=outcome(root), error=d.error, seconds=[t_parse])
    if r["parse"] == "node":
        rendering, t_str = attempt(lambda: str(root))
        r["seconds"].append(t_str)
        r["str"] = rendering
    after = d.parse("?x@@3HA")
    r["after"] = None if after is None else str(after)
    r["error_after"] = d.error
    return r

def on_small_stack(function, *args):
    result = []
    threading.stack_size(256 * 1024)
    try:
        t = threading.Thread(target=lambda: result.append(function(*args)))
        t.start()
    finally:
        threading.stack_size(0)
    t.join()
    return result[0]
"""


def child_json(code, timeout=600):
    r = run_child(PRELUDE + textwrap.dedent(code), timeout=timeout)
    assert r.returncode == 0, f"child died ({r.returncode}):\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


def undname(text):
    """llvm-undname's rendering of a name, or None when the tool itself dies
    (its stack is the process's own). Never given a name whose rendering
    grows faster than its text: the tool has no limits."""
    proc = subprocess.run([UNDNAME, text], capture_output=True, text=True, check=False)
    if proc.returncode < 0:
        return None
    lines = proc.stdout.split("\n")
    if proc.returncode != 0 or len(lines) < 2 or lines[1].startswith("error:"):
        return "ERROR"
    return lines[1]


def check_call(r):
    assert r["parse"] in ("node", None, "MemoryError")
    assert max(r["seconds"]) < CALL_SECONDS, r["seconds"]
    if r["parse"] == "node":
        assert r["error"] is False
    elif r["parse"] is None:
        # A failed Demangler stays failed.
        assert r["error"] is True and r["after"] is None and r["error_after"] is True
    else:
        # Exhausted memory leaves the Demangler usable.
        assert r["error"] is False
        assert r["after"] == "int x" and r["error_after"] is False


@pytest.mark.parametrize("family", sorted(EXPECTED))
def test_family(m, family):
    out = child_json(f"""
    texts = [adversarial.sized({family!r}, n) for n in {SIZES!r}]
    base = peak()
    results = [one(t) for t in texts]
    print(json.dumps(dict(results=results, growth=peak() - base)))
    """)
    results = out["results"]
    for r, expected, size in zip(results, EXPECTED[family], SIZES):
        check_call(r)
        assert r["parse"] == expected, (family, size, r["parse"])
        if r["length"] > MAX_TEXT:
            assert r["parse"] is None
    if HAVE_UNDNAME and family != "backref_doubling":
        for r, size in zip(results, SIZES):
            expected = undname(adversarial.sized(family, size)) if r["parse"] == "node" else None
            if expected is not None:
                assert r["str"] == expected, (family, size)
    if not SANITIZED:
        assert out["growth"] < PEAK_GROWTH, out["growth"]


def test_families_alike_on_a_small_thread_stack(m):
    # The same outcome and the same rendering on a 256 KiB thread stack as on
    # the main thread, for trees built on either and rendered on the other.
    out = child_json(f"""
    texts = [adversarial.sized(f, n) for f in sorted(adversarial.FAMILIES) for n in {SIZES!r}]
    main = [one(t) for t in texts]
    small = on_small_stack(lambda: [one(t) for t in texts])
    def renderings(roots):
        return [None if r is None else str(r) for r in roots]
    deep = [adversarial.sized(f, 30 * 1024) for f in ("pointers32", "arrays", "function_parameters")]
    built_main = [m.Demangler().parse(t) for t in deep]
    built_small = on_small_stack(lambda: [m.Demangler().parse(t) for t in deep])
    cross = [renderings(built_main) == on_small_stack(renderings, built_main),
             renderings(built_small) == renderings(built_main)]
    print(json.dumps(dict(main=main, small=small, cross=cross)))
    """)
    for a, b in zip(out["main"], out["small"]):
        check_call(b)
        a.pop("seconds"), b.pop("seconds")
        assert a == b
    assert out["cross"] == [True, True]


def test_corpus_on_a_small_thread_stack(m):
    out = child_json(f"""
    sys.path.insert(0, {TESTS!r})
    from walker import corpus
    def run():
        wrong = []
        for source, mangled, expected in corpus():
            root = m.Demangler().parse(mangled)
            got = "ERROR" if root is None else str(root)
            if got != expected:
                wrong.append((mangled, got, expected))
        return wrong
    print(json.dumps(on_small_stack(run)))
    """)
    assert out == []


def chain(levels, depth):
    """Texts for one Demangler: each adds to its table of parameter types one
    that nests `depth` pointers around the type the previous text added."""
    texts = ["?f0@@YAX" + "PA" * depth + "H@Z"]
    for k in range(1, levels):
        texts.append(f"?f{k}@@YAX" + "PA" * depth + f"P6AX{k - 1}@Z@Z")
    # A local name whose scope is a function taking the last of them: the
    # demangler renders that scope while it parses.
    texts.append(f"?x@?1??g@@YAX{levels - 1}@Z@3HA")
    return texts


@pytest.mark.parametrize("depth", [1000, 16000])
def test_back_references_carried_across_parses(m, depth):
    # Trees that hang below trees of earlier parses on the same Demangler,
    # ten deep (the table's size): as deep as the texts' lengths add up.
    out = child_json(f"""
    sys.path.insert(0, {TESTS!r})
    from test_robustness import chain
    def run():
        d = m.Demangler()
        roots = [attempt(lambda: d.parse(t)) for t in chain(10, {depth})]
        results = [(outcome(r), t) for r, t in roots]
        rendered = [attempt(lambda: str(r)) for r, _ in roots if outcome(r) == "node"]
        return dict(results=results, lengths=[len(s) if s != "MemoryError" else s for s, _ in rendered],
                    seconds=[t for _, t in roots + rendered], error=d.error)
    base = peak()
    main = run()
    growth = peak() - base
    small = on_small_stack(run)
    print(json.dumps(dict(main=main, small=small, growth=growth)))
    """)
    main, small = out["main"], out["small"]
    assert [r for r, _ in main["results"]] == ["node"] * 11
    assert main["error"] is False
    assert max(main["seconds"] + small["seconds"]) < CALL_SECONDS
    # Each level renders the one below it: the last tree is the deepest.
    assert main["lengths"] == sorted(main["lengths"])
    assert main["lengths"][-1] > 10 * depth
    assert [r for r, _ in small["results"]] == [r for r, _ in main["results"]]
    assert small["lengths"] == main["lengths"]
    if not SANITIZED:
        assert out["growth"] < PEAK_GROWTH, out["growth"]


def fanout(levels, base="PEA" * 3000 + "H"):
    # Each parameter type is a function pointer taking nine copies of the
    # previous one: parsing is linear, the rendering grows ninefold a level.
    s = "?f@@YAX" + base
    for k in range(levels):
        s += "P6AX" + str(k) * 9 + "@Z"
    return s + "@Z"


def test_rendering_over_budget(m):
    out = child_json(f"""
    sys.path.insert(0, {TESTS!r})
    from test_robustness import fanout
    d = m.Demangler()
    big = d.parse(fanout(7))
    small = d.parse(fanout(1))
    results = [attempt(lambda: str(big)) for _ in range(2)]
    params = big.signature.params
    print(json.dumps(dict(
        big=[v if v == "MemoryError" else len(v) for v, _ in results],
        seconds=[t for _, t in results],
        first_param=len(str(params[0])), small=len(str(small)), error=d.error,
        after=str(d.parse("?x@@3HA")))))
    """)
    # Rendering the whole tree fails each time; its parts and other trees of
    # the same Demangler still render, and the Demangler still parses.
    assert out["big"] == ["MemoryError", "MemoryError"]
    assert max(out["seconds"]) < CALL_SECONDS
    assert out["first_param"] == len("int " + "*" * 3000)
    assert out["small"] > 9 * 3000
    assert out["error"] is False and out["after"] == "int x"


def test_same_demangler_after_memory_error_inside_a_template(m):
    # The exhausted rendering is a template's, deep inside its arguments:
    # the Demangler is left mid-template and must still parse safely.
    out = child_json("""
    d = m.Demangler()
    failed, _ = attempt(lambda: d.parse(adversarial.sized("templates", 30 * 1024)))
    later = []
    for text in ["?f@@YAXPAH0@Z", "??$f@H@@YAXXZ", "?x@@3V?$A@V?$B@H@@@@A", "?x@@3HA"]:
        root = d.parse(text)
        later.append(None if root is None else str(root))
    print(json.dumps(dict(failed=failed, later=later, error=d.error)))
    """)
    assert out["failed"] == "MemoryError"
    assert out["later"][-1] == "int x" and out["error"] is False
    assert out["later"][2] == "class A<class B<int>> x"


@pytest.mark.parametrize("form", ["str", "bytes", "bytearray"])
def test_longest_accepted_text(m, form):
    out = child_json(f"""
    convert = dict(str=str, bytes=str.encode, bytearray=lambda s: bytearray(s.encode()))[{form!r}]
    results = []
    for length in ({MAX_TEXT}, {MAX_TEXT + 1}):
        text = "?" + "a" * (length - 6) + "@@3HA"
        d = m.Demangler()
        root = d.parse(convert(text))
        results.append((None if root is None else len(str(root)), d.error))
    print(json.dumps(results))
    """)
    assert out == [[MAX_TEXT - 2, False], [None, True]]


@pytest.mark.skipif(SANITIZED, reason="address-space limits and the sanitizer's shadow memory")
def test_allocator_that_fails(m):
    # The real allocator fails, well before the budget: every call ends with
    # a result or MemoryError, and the Demangler stays usable.
    out = child_json("""
    import gc
    names = [adversarial.sized("pointers32", 30 * 1024), adversarial.sized("templates", 8 * 1024),
             adversarial.backref_doubling(14), adversarial.sized("template_arguments", 8 * 1024)]
    d = m.Demangler()
    roots = [d.parse(n) for n in names[:1]]
    gc.collect()
    with open("/proc/self/statm") as f:
        vm = int(f.read().split()[0]) * resource.getpagesize()
    outcomes = []
    cap = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm + 2 * 1024 * 1024, cap[1]))
    try:
        for text in names:
            for call in (lambda: d.parse(text), lambda: str(roots[0]), lambda: m.Demangler().parse(text)):
                try:
                    r = call()
                    outcomes.append("ok")
                except MemoryError:
                    outcomes.append("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, cap)
    after = str(d.parse("?x@@3HA"))
    print(json.dumps(dict(outcomes=outcomes, after=after)))
    """)
    assert "MemoryError" in out["outcomes"]
    assert out["after"] == "int x"
