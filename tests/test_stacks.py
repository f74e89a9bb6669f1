"""The stacks calls run on: the main thread's under a stack limit changed at
any time, small thread stacks under an address-space limit, separate stacks
sized to the call and given back, and bounds that count only what a call can
reach. Every case runs in a child interpreter, so that a crash is a failed
test.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR, MODULE, run_child

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
no_sanitizer = pytest.mark.skipif(
    SANITIZED, reason="address-space limits and the sanitizer's shadow memory")

MIB = 1 << 20
SHORT = "?x@@3HA"
# 'PA' * n: n pointers, two bytes of text each; the deep one needs more
# stack than a 512 KiB limit allows, the middle one more than 256 KiB.
MIDDLE = "?x@@3" + "PA" * 2500 + "HA"
DEEP = "?x@@3" + "PA" * 15000 + "HA"

PRELUDE = """
import gc, json, resource, sys, threading

def vm():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def render(text):
    try:
        root = m.Demangler().parse(text)
        return None if root is None else str(root)
    except MemoryError:
        return "MemoryError"

def on_thread(function, stack):
    result = []
    threading.stack_size(stack)
    try:
        t = threading.Thread(target=lambda: result.append(function()))
        t.start()
    finally:
        threading.stack_size(0)
    t.join()
    return result[0]

def set_stack_limit(soft):
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    if hard != resource.RLIM_INFINITY and (soft == resource.RLIM_INFINITY or soft > hard):
        soft = hard
    resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))

def cap_address_space(limit):
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
"""


def child_json(code, timeout=300):
    r = run_child(PRELUDE + textwrap.dedent(code), timeout=timeout)
    assert r.returncode == 0, f"child died ({r.returncode}):\n{r.stderr[-3000:]}"
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def renderings(m):
    # Made here, on the test process's own stack, which no case has changed.
    return {t: str(m.Demangler().parse(t)) for t in (SHORT, MIDDLE, DEEP)}


# The main thread's stack limit in each case: the one set before a first
# short parse and the one set after it (None: unchanged), and how many
# levels of C frames deeper (about 0.6 KiB each) SHORT, MIDDLE and DEEP are
# parsed then.
INF = "resource.RLIM_INFINITY"
STACK_LIMITS = {
    # The guard learnt the stack while the limit was larger.
    "lowered after a parse": (None, 512 << 10, 0),
    "lowered before the first parse": (512 << 10, None, 0),
    # Below what the thread's frames use already: the stack cannot grow.
    "lowered below the frames in use": (None, 16 << 10, 0),
    "below the frames in use before the first parse": (16 << 10, None, 0),
    "removed": (None, INF, 0),
    "lowered, deeper frames": (None, 512 << 10, 400),
    # Learnt under a low limit, deeper frames under a larger one.
    "raised after the first parse, deeper frames": (512 << 10, 8 << 20, 400),
}


@pytest.mark.parametrize("case", sorted(STACK_LIMITS))
def test_main_thread_under_a_changed_stack_limit(m, renderings, case):
    before, after, levels = STACK_LIMITS[case]
    out = child_json(f"""
    sys.setrecursionlimit(10000)
    texts = {[SHORT, MIDDLE, DEEP]!r}
    if {before is not None!r}:
        set_stack_limit({before})
    first = render(texts[0])
    if {after is not None!r}:
        set_stack_limit({after})

    def deeper(n):
        # Each level is a C call into the interpreter again.
        if n == 0:
            return [render(t) for t in texts]
        return list(map(lambda _: deeper(n - 1), [0]))[0]

    print(json.dumps([first] + deeper({levels})))
    """)
    assert out == [renderings[t] for t in (SHORT, SHORT, MIDDLE, DEEP)]


@no_sanitizer
@pytest.mark.parametrize("headroom, short_renders", [(256 << 10, False), (2 << 20, True)],
                         ids=["256 KiB", "2 MiB"])
def test_main_thread_under_a_tight_address_space_limit(m, renderings, headroom, short_renders):
    # The first call learns the main thread's stack with little address
    # space left: its stack cannot grow much, nor can a separate one be had.
    # Each call ends with its result or MemoryError (a short name has its
    # result when 2 MiB are left); once the limit is lifted, every call has
    # its result.
    out = child_json(f"""
    texts = {[SHORT, MIDDLE, DEEP]!r}
    cap_address_space(vm() + {headroom})
    try:
        tight = [render(t) for t in texts]
    finally:
        cap_address_space(resource.RLIM_INFINITY)
    print(json.dumps(dict(tight=tight, after=[render(t) for t in texts])))
    """)
    expected = [renderings[t] for t in (SHORT, MIDDLE, DEEP)]
    for got, want in zip(out["tight"], expected):
        assert got in (want, "MemoryError")
    if short_renders:
        assert out["tight"][0] == renderings[SHORT]
    assert out["after"] == expected


def test_threads_under_a_lowered_stack_limit(m, renderings):
    # Threads' stacks are theirs whatever the limit; the main thread's
    # results stay the same after the threads ran.
    out = child_json(f"""
    texts = {[SHORT, MIDDLE, DEEP]!r}
    render(texts[0])
    set_stack_limit(256 << 10)
    results = [on_thread(lambda: [render(t) for t in texts], stack)
               for stack in (0, 256 << 10, 64 << 10)]
    results.append([render(t) for t in texts])
    print(json.dumps(results))
    """)
    assert out == [[renderings[t] for t in (SHORT, MIDDLE, DEEP)]] * 4


@no_sanitizer
def test_many_small_stack_threads_under_an_address_space_limit(m):
    # Each thread's call takes a separate stack (64 KiB leaves too little),
    # all of them alive at once: each sized to the call, they fit in 1 GiB.
    out = child_json(f"""
    main = render({SHORT!r})
    cap_address_space(1 << 30)
    threading.stack_size(64 << 10)
    barrier = threading.Barrier(48)
    results = []
    def work():
        results.append(render({SHORT!r}))
        barrier.wait()
    threads = [threading.Thread(target=work) for _ in range(48)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(dict(main=main, threads=results)))
    """)
    assert out["main"] == "int x"
    assert out["threads"] == ["int x"] * 48


# Deep trees on one Demangler, which must not make calls on others size for
# them: a text as deep as a parse accepts, and a chain of parses whose trees
# hang below each other through the parameter table (about 60 K units).
DEEP_DEMANGLERS = {
    "one deep text": f"[{DEEP!r}]",
    "chained parses": "chain(10, 3000)",
}


@no_sanitizer
@pytest.mark.parametrize("kind", sorted(DEEP_DEMANGLERS))
def test_deep_demangler_leaves_other_calls_small(m, kind):
    # A 64 KiB thread takes a separate stack for every call, its first one
    # under an address-space limit 4 MiB above what the process uses: the
    # stack a deep tree needs (8 MiB or more) cannot be had, a short call's
    # can.
    tests = os.path.dirname(os.path.abspath(__file__))
    out = child_json(f"""
    sys.path.insert(0, {tests!r})
    from test_robustness import chain
    start, go_parse, go_render, parsed, done = (threading.Event() for _ in range(5))
    kept = m.Demangler()
    got = {{}}

    def worker():
        start.set()
        go_parse.wait()
        try:
            # Parse bounds: a new Demangler's own text; `kept`'s own earlier
            # texts (its parameter table is not empty).
            roots = [m.Demangler().parse({SHORT!r}), kept.parse("?g@@YAXPAH0@Z")]
            got["parsed"] = [r is not None for r in roots]
        except MemoryError:
            got["parsed"] = "MemoryError"
            roots = []
        parsed.set()
        go_render.wait()
        try:
            # Rendering bound: the Demanglers alive now.
            got["rendered"] = [str(r) for r in roots] + [render({SHORT!r})]
        except MemoryError:
            got["rendered"] = "MemoryError"
        done.set()

    got["first"] = str(kept.parse("?f@@YAXPAH@Z"))
    threading.stack_size(64 << 10)
    t = threading.Thread(target=worker)
    t.start()
    threading.stack_size(0)
    start.wait()

    deep = m.Demangler()
    deep_roots = [deep.parse(text) for text in {DEEP_DEMANGLERS[kind]}]
    deep_rendered = len(str(deep_roots[-1]))
    gc.collect()
    cap_address_space(vm() + 4 * {MIB})
    try:
        go_parse.set()
        parsed.wait()
        del deep, deep_roots
        gc.collect()
        go_render.set()
        done.wait()
    finally:
        cap_address_space(resource.RLIM_INFINITY)
    t.join()
    got["deep_rendered"] = deep_rendered
    print(json.dumps(got))
    """)
    assert out["first"] == "void __cdecl f(int *)"
    assert out["deep_rendered"] > 10000
    assert out["parsed"] == [True, True]
    assert out["rendered"] == ["int x", "void __cdecl g(int *, int *)", "int x"]


@no_sanitizer
@pytest.mark.parametrize("stack", [0, 256 << 10], ids=["main thread", "256 KiB thread"])
def test_large_separate_stack_is_given_back(m, renderings, stack):
    # The deep text's call takes a separate stack of 8 MiB; after the call
    # the thread keeps no such reservation.
    out = child_json(f"""
    def run():
        first = render({SHORT!r})
        gc.collect()
        before = vm()
        deep = render({DEEP!r})
        gc.collect()
        return dict(first=first, deep=deep, growth=vm() - before)
    print(json.dumps(run() if {stack} == 0 else on_thread(run, {stack})))
    """)
    assert out["first"] == "int x" and out["deep"] == renderings[DEEP]
    assert out["growth"] < 4 * MIB, out["growth"]


@no_sanitizer
def test_thread_gives_its_separate_stack_back_when_it_ends(m):
    # A 64 KiB thread takes a separate stack even for a short name and keeps
    # it for its later calls; when the thread ends, the stack goes with it.
    out = child_json(f"""
    def run():
        return [render({SHORT!r}) for _ in range(3)]
    # One heap for all threads: the C library's per-thread heaps are
    # reservations of 64 MiB each.
    import ctypes
    ctypes.CDLL(None).mallopt(-8, 1)  # M_ARENA_MAX
    first = [on_thread(run, 64 << 10) for _ in range(20)][0]
    gc.collect()
    before = vm()
    results = [on_thread(run, 64 << 10) for _ in range(300)]
    gc.collect()
    print(json.dumps(dict(first=first, same=all(r == first for r in results),
                          growth=vm() - before)))
    """)
    assert out["first"] == ["int x"] * 3 and out["same"]
    # 300 kept stacks would be 300 * 132 KiB.
    assert out["growth"] < 8 * MIB, out["growth"]


STRACE = shutil.which("strace")


@pytest.mark.skipif(STRACE is None, reason="strace is not installed")
def test_no_file_is_opened(tmp_path):
    # The main thread's stack is learnt without /proc/self/maps; other
    # threads' from the thread library, which reads no file for them.
    path = [os.path.abspath(BUILD_DIR)] if BUILD_DIR else []
    code = textwrap.dedent(f"""
    import importlib, os, sys, threading
    sys.path[:0] = {path!r}
    m = importlib.import_module({MODULE!r})
    os.write(1, b"CALLS START\\n")
    texts = [{SHORT!r}, {MIDDLE!r}, {DEEP!r}]
    results = [str(m.Demangler().parse(t)) for t in texts]
    t = threading.Thread(target=lambda: results.extend(str(m.Demangler().parse(x)) for x in texts))
    t.start()
    t.join()
    os.write(1, b"CALLS END %d\\n" % len(results))
    """)
    log = tmp_path / "trace"
    r = subprocess.run(
        [STRACE, "-f", "-qq", "-e", "trace=open,openat,openat2,write", "-o", str(log),
         sys.executable, "-c", code],
        capture_output=True, text=True, timeout=120, env=dict(os.environ, RAVEL_MODULE=MODULE))
    if r.returncode != 0 and "ptrace" in r.stderr.lower():
        pytest.skip("strace cannot trace here: " + r.stderr.strip()[-200:])
    assert r.returncode == 0, r.stderr[-3000:]
    assert "CALLS END 6" in r.stdout
    lines = log.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if "CALLS START" in line)
    end = next(i for i, line in enumerate(lines) if "CALLS END" in line)
    opened = [line for line in lines[start:end] if "open" in line.split("(")[0]]
    assert opened == []
