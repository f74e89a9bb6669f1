"""The whole corpus of real names: renderings exactly as LLVM 19's, every
node of every tree readable and of its own class, and memory that comes back.
"""
import os
import textwrap

import pytest

from conftest import run_child
from walker import corpus, properties, walk

ROWS = corpus()

# Kinds whose class is not simply the kind's name followed by "Node".
CLASS_OF_KIND = {"Md5Symbol": "SymbolNode", "Custom": "CustomTypeNode"}


def test_corpus_is_there():
    assert len(ROWS) > 1000
    assert any(r[2] == "ERROR" for r in ROWS)
    assert all(len(r) == 3 and r[1] for r in ROWS)


@pytest.mark.parametrize("form", [str, lambda s: s.encode(), lambda s: bytearray(s.encode())],
                         ids=["str", "bytes", "bytearray"])
def test_renderings_match_llvm(m, form):
    wrong = []
    for source, mangled, expected in ROWS:
        d = m.Demangler()
        root = d.parse(form(mangled))
        if expected == "ERROR":
            if root is not None or d.error is not True:
                wrong.append((source, mangled, expected, root and str(root), d.error))
        elif root is None or d.error is not False or str(root) != expected:
            wrong.append((source, mangled, expected, root and str(root), d.error))
    assert not wrong, f"{len(wrong)} names differ from LLVM, first ones:\n" + "\n".join(
        map(repr, wrong[:20]))


def own_class(m, node):
    kind = node.kind.name
    if kind == "FunctionSignature" and type(node) is m.ThunkSignatureNode:
        # A this-adjusting thunk's signature is a ThunkSignatureNode that the
        # demangler overwrites with a plain signature, kind included.
        return m.ThunkSignatureNode
    return getattr(m, CLASS_OF_KIND.get(kind, kind + "Node"))


def test_walk_whole_corpus(m):
    seen_classes = set()
    unicode_errors = 0
    for source, mangled, expected in ROWS:
        root = m.Demangler().parse(mangled)
        if root is None:
            continue
        w = walk(m, root, allow_unicode_errors=True)
        unicode_errors += w.unicode_errors
        assert w.renderings[0] == expected, mangled
        for node in w.nodes:
            assert type(node) is own_class(m, node), (mangled, type(node), node.kind)
            seen_classes.add(type(node))
            for name, prop in properties(type(node)):
                try:
                    getattr(node, name)
                except UnicodeDecodeError as e:
                    # Only a text that really is not UTF-8 may refuse.
                    with pytest.raises(UnicodeDecodeError):
                        bytes(e.object).decode("utf-8")
    # The corpus reaches nearly every class; the walk must have seen them.
    assert len(seen_classes) >= 25, sorted(c.__name__ for c in seen_classes)
    # Every corpus name is ASCII, and so is every rendering the demangler makes
    # of it (it escapes string-literal bytes).
    assert unicode_errors == 0


RSS = """
import gc, os, time
from walker import corpus
PAGE = os.sysconf("SC_PAGE_SIZE")

def rss():
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

names = [r[1] for r in corpus()]
"""


def child(code):
    """Runs `code` after RSS in a fresh interpreter; its `k=v` output as a dict."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"import sys; sys.path.insert(0, {here!r})\n" + RSS + textwrap.dedent(code)
    proc = run_child(code, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return dict(line.split("=", 1) for line in proc.stdout.split())


MIB = 1 << 20


def test_many_new_demanglers_keep_memory_flat(m):
    out = child("""
    # Each name as str, bytes and bytearray (copied by every parse); every
    # result is rendered, then dropped with its Demangler.
    texts = [f(n) for n in names for f in (str, str.encode, lambda s: bytearray(s.encode()))]

    def run(count):
        Demangler = m.Demangler
        n = len(texts)
        for i in range(count):
            root = Demangler().parse(texts[i % n])
            if root is not None:
                str(root)

    start = time.perf_counter()
    run(10 * len(texts))  # warm-up: allocator pools, type caches, interned texts
    rate = 10 * len(texts) / (time.perf_counter() - start)
    # 10^6 parses; the unoptimised debug build does as many as fit in ~20 s.
    count = 10**6 if m.__name__ == "_ravel" else min(10**6, max(10**5, int(rate * 20)))
    before = rss()
    run(count)
    after = rss()
    print(f"count={count} before={before} after={after}")
    """)
    before, after = int(out["before"]), int(out["after"])
    assert int(out["count"]) >= 10**5
    assert after - before < 4 * MIB, out


def test_long_lived_demangler_grows_and_is_released_with_last_node(m):
    out = child("""
    import ctypes
    # A free() that does not shrink the heap still counts as released: ask
    # the allocator to give freed pages back before each measurement.
    trim = ctypes.CDLL(None).malloc_trim

    def measure():
        gc.collect()
        trim(0)
        return rss()

    good = [n for n in names if m.Demangler().parse(n) is not None]
    # Warm-up on a throw-away Demangler.
    d = m.Demangler()
    for n in good[:500]:
        d.parse(bytearray(n.encode()))
    del d
    before = measure()

    d = m.Demangler()
    count = 0
    for rep in range(40):
        for n in good:
            # A bytearray is copied, and each copy is the Demangler's to keep.
            last = d.parse(bytearray(n.encode()))
            count += 1
    assert d.error is False
    assert last is not None
    grown = measure()
    del d
    held = measure()  # `last` keeps the Demangler and its whole arena
    text = str(last)
    del last
    released = measure()
    print(f"count={count} before={before} grown={grown} held={held} released={released}")
    """)
    before, grown, held, released = (int(out[k]) for k in ("before", "grown", "held", "released"))
    count = int(out["count"])
    # Every parse adds nodes to the arena, a kept argument and its copy.
    assert grown - before > count * 200, out
    assert held - before > count * 200, out
    assert released - before < 4 * MIB, out
