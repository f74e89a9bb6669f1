"""Properties over random and mutated names, on both builds: every parse
ends with a node, None or MemoryError; a node comes with `error` false and
None with `error` true; every property of every node of every result reads
as its getter's signature says, and every node renders; the outcome is the
same on a new Demangler and on a thread with a 256 KiB stack.
"""
import concurrent.futures
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import MODULE
from walker import corpus, walk

NAMES = [row[1] for row in corpus()]

# Pieces of the grammar, so that random texts get past the first characters.
TOKENS = [
    "?", "??", "?$", "??$", "??_", "??@", ".", "@", "@@", "@Z", "XZ", "Z",
    "0", "1", "2", "9", "A", "B", "D", "H", "M", "N", "X", "_J", "_N", "_W",
    "PEA", "PEB", "QEA", "AEA", "AEB", "PA", "P6A", "P8A@@EAA", "PEQA@@",
    "$$Q", "$$R", "$$A6", "$$A8@@", "$$B", "$$C", "$$T", "$$V", "$$Y",
    "$0", "$1", "$H", "$I", "$J", "$E", "$F", "$G", "$S", "$$$V",
    "V", "U", "T", "W4", "Y0", "Y01", "YA", "YG", "QEAA", "UEAA", "AEAA",
    "QAE", "SA", "3", "2", "0", "?1", "?A", "?0", "?1?", "?B", "?_7", "?_R0",
    "?_R4", "?_C@_0", "?__E", "?$S1@", "A@", "ns@", "x@", "?$A@", "V?$A@",
    "CJBACGMB@", "?$AA", "@8", "$$Z", "?x@@3HA", "?f@@YAXXZ",
]

tokens = st.lists(st.sampled_from(TOKENS), max_size=40).map("".join)
random_texts = st.one_of(
    tokens,
    st.tuples(st.sampled_from(["?", "??", "??$", "??_", "."]), tokens).map("".join),
    st.text(max_size=60),
    st.binary(max_size=80),
)


@st.composite
def mutated_names(draw):
    """A corpus name with a few tokens inserted, deleted, replaced or
    copied from elsewhere in it."""
    name = draw(st.sampled_from(NAMES))
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(name)))
        width = draw(st.integers(0, 8))
        op = draw(st.sampled_from(["insert", "delete", "replace", "copy"]))
        if op == "insert":
            name = name[:at] + draw(st.sampled_from(TOKENS)) + name[at:]
        elif op == "delete":
            name = name[:at] + name[at + width:]
        elif op == "replace":
            name = name[:at] + draw(st.sampled_from(TOKENS)) + name[at + width:]
        else:
            src = draw(st.integers(0, len(name)))
            name = name[:at] + name[src:src + 4 * width] + name[at:]
    return name


any_text = st.one_of(mutated_names(), random_texts)

# The debug build is some ten times slower per walk.
EXAMPLES = 400 if MODULE == "_ravel" else 120
common = settings(max_examples=EXAMPLES, deadline=None,
                  suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


def outcome(m, text, d=None):
    """("node", rendering), (None,) or ("MemoryError",), checking the flag."""
    d = m.Demangler() if d is None else d
    try:
        root = d.parse(text)
    except MemoryError:
        return ("MemoryError",)
    if root is None:
        assert d.error is True
        return (None,)
    assert d.error is False
    try:
        return ("node", str(root))
    except (MemoryError, UnicodeDecodeError) as e:
        return ("node", type(e).__name__)


def check_tree(m, root):
    # The walk checks each value against its getter's signature and renders
    # every node; a rendering over the budget may end it.
    try:
        walk(m, root, allow_unicode_errors=True)
    except MemoryError:
        pass


@pytest.fixture(scope="module")
def small_stack():
    """A worker thread whose stack is 256 KiB."""
    threading.stack_size(256 * 1024)
    try:
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
        pool.submit(lambda: None).result()  # the thread starts with that size
    finally:
        threading.stack_size(0)
    yield pool
    pool.shutdown()


@common
@given(text=any_text)
def test_any_text_ends_well_and_walks(m, text):
    d = m.Demangler()
    try:
        root = d.parse(text)
    except MemoryError:
        return
    if root is None:
        assert d.error is True
        return
    assert d.error is False
    check_tree(m, root)


@common
@given(text=any_text)
def test_same_outcome_again_and_on_a_small_stack(m, small_stack, text):
    first = outcome(m, text)
    assert outcome(m, text) == first
    assert small_stack.submit(outcome, m, text).result() == first


@common
@given(texts=st.lists(any_text, min_size=2, max_size=4))
def test_names_in_a_row_on_one_demangler(m, texts):
    # Later names may reach the trees of earlier ones through the
    # back-reference tables, and may follow one that ran out of memory.
    d = m.Demangler()
    roots = []
    failed = False
    for text in texts:
        try:
            root = d.parse(text)
        except MemoryError:
            assert not failed
            failed = d.error
            continue
        if failed:
            assert root is None and d.error is True
        elif root is None:
            assert d.error is True
            failed = True
        else:
            assert d.error is False
            roots.append(root)
    for root in roots:
        check_tree(m, root)
