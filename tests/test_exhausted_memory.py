"""Exhausted memory: every operation on the module's objects, and the import
itself, ends with a result or an exception (MemoryError, or an error raised
from one), never a signal, in both builds; the objects stay usable after.

The sweep (`-k sweep`) runs each operation of tests/exhausted.py with the
interpreter's allocations failing from the k-th on, and with the k-th alone
failing, for every k the operation reaches.
"""
import importlib.util
import os

import pytest

from conftest import BUILD_DIR, MODULE, run_child

pytestmark = pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                reason="needs _testcapi")

TESTS = os.path.dirname(os.path.abspath(__file__))


def sweep_child(mode):
    return run_child(f"""
        sys.path.insert(0, {TESTS!r})
        import exhausted
        exhausted.main(m, {mode!r})
    """, timeout=600)


@pytest.mark.parametrize("mode", ["exhausted", "once"])
def test_sweep(mode):
    r = sweep_child(mode)
    lines = r.stdout.splitlines()
    last = next((line[3:] for line in reversed(lines) if line.startswith("op ")), None)
    assert r.returncode == 0, f"stopped in {last!r}: {r.stderr[-2000:]}"
    problems = [line for line in lines if line.startswith(("bad ", "changed "))]
    assert problems == []
    assert lines[-1].startswith("done ")
    count, attempts = map(int, lines[-1].split()[1:])
    # Every operation was reached with failing allocations, most of them
    # more than once.
    assert attempts > 2 * count


def nomem_reads(setup, read):
    """Fails each allocation of `read` in turn, alone, with the free lists of
    lists and dicts empty; prints the sorted outcomes and a last result."""
    return run_child(f"""
        import _testcapi
        {setup}
        outcomes = set()
        for k in range(60):
            drained = [[] for _ in range(100)], [{{}} for _ in range(100)]
            error = None
            _testcapi.set_nomemory(k, k + 1)
            try:
                result = {read}
            except BaseException as e:
                error = e
            _testcapi.remove_mem_hooks()
            del drained
            if isinstance(error, RuntimeError):
                assert str(error) == "Could not allocate list object!", str(error)
                assert type(error.__cause__) is MemoryError, repr(error.__cause__)
            elif error is not None:
                assert type(error) is MemoryError, repr(error)
            outcomes.add(type(error).__name__ if error else "ok")
        print(sorted(outcomes), {read})
    """)


def test_thunk_offsets_list_allocation_fails_as_node_lists_do():
    r = nomem_reads(
        'tpr = m.Demangler().parse("??$CallMethod@US@@$1??_91@$BA@AE@@YAXAAUS@@@Z")'
        '.name.components[-1].template_params[1]',
        "tpr.ThunkOffsets")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['RuntimeError', 'ok'] [0, 0, 0]"


@pytest.mark.parametrize("enum", ["Qualifiers", "NodeKind"])
def test_members_dict_allocation_fails_with_memory_error(enum):
    r = nomem_reads("", f"list(m.{enum}.__members__)[:2]")
    assert r.returncode == 0, r.stderr
    first = {"Qualifiers": "['None_', 'Const']", "NodeKind": "['Unknown', 'Md5Symbol']"}[enum]
    assert r.stdout.strip() == f"['MemoryError', 'ok'] {first}"


IMPORT_CHILD = """
import _imp, importlib, importlib.util, sys, _testcapi
sys.path[:0] = {path!r}
spec = importlib.util.find_spec({name!r})

# The extension is loaded by _imp directly, from a short function: CPython
# 3.12 unwinding an exception through a long code object (importlib's own)
# while every allocation fails loops for ever, making the int of the
# instruction's offset.
def attempt():
    _testcapi.set_nomemory({k}, {stop})
    try:
        _imp.create_dynamic(spec)
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        assert isinstance(e, (MemoryError, ImportError)), repr(e)
        return type(e).__name__
    _testcapi.remove_mem_hooks()
    return "ok"

first = attempt()
# Whatever happened, the interpreter goes on, and importing again gives the
# module or, when the failed body had registered its first class, the
# binding library's registration error.
try:
    m = importlib.import_module({name!r})
except ImportError as e:
    assert str(e) == 'generic_type: type "Qualifiers" is already registered!', str(e)
    second = "registered"
else:
    assert str(m.Demangler().parse("?x@@3HA")) == "int x"
    assert m.CallingConv.__doc__.startswith("Members:")
    second = "ok"
print(first, second)
"""


@pytest.mark.skipif(MODULE == "_ravel_d", reason=(
    "pybind11 2.11 creates its shared state, types and functions with "
    "pybind11_fail on a failed allocation, with the MemoryError pending, "
    "which its debug checks assert against"))
def test_import_under_exhausted_memory():
    # Every allocation from the k-th on fails. (With the k-th alone failing,
    # pybind11's type creation can also go on with a name it failed to
    # allocate, which no entry point can catch.)
    import subprocess
    import sys
    path = [os.path.abspath(BUILD_DIR)] if BUILD_DIR else []
    # The version check, the shared state and the module object come within
    # the first few dozen allocations of the extension's loading; the body
    # takes some thousands.
    ks = list(range(0, 60)) + list(range(60, 12000, 97))
    outcomes = set()
    for k in ks:
        code = IMPORT_CHILD.format(path=path, name=MODULE, k=k, stop=0)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=120)
        assert r.returncode == 0, (k, r.stderr[-2000:])
        outcomes.add(r.stdout.strip())
    assert outcomes == {"MemoryError ok", "MemoryError registered", "ok ok"}
