"""Every way the demangler allocates is charged to the call's heap budget.

The demangler's arena, its records and its output buffer are grown by
inline functions of LLVM's headers, of which the module's own sources may
emit copies that call the real allocator; the build must make the library's
calls reach the library's guarded copies whatever the link order.

The budget is src/guard.cpp's 2 MiB unless RAVEL_HEAP_BUDGET gives the one
a test build was configured with (-DRAVEL_HEAP_BUDGET=...; .ci/run builds
one). At 2 MiB no name under the 32 KiB length limit grows the arena past
the budget, so the arena cases need such a build and skip otherwise.
"""
import ctypes
import gc
import os

import pytest

BUDGET = int(os.environ.get("RAVEL_HEAP_BUDGET", 2 << 20))
MAX_TEXT = 32 * 1024
SMALLER_BUDGET = ("needs a test build with a smaller budget (-DRAVEL_HEAP_BUDGET=262144, "
                  "and RAVEL_HEAP_BUDGET=262144 for the tests)")


class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


@pytest.fixture(scope="module")
def heap_in_use():
    """Bytes that malloc has handed out and not had back (glibc)."""
    mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
    if mallinfo2 is None:
        pytest.skip("needs glibc's mallinfo2")
    mallinfo2.restype = Mallinfo2

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


def encoded(n):
    """n as the demangler's encoded number."""
    if 1 <= n <= 10:
        return str(n - 1)
    return "".join(chr(ord("A") + int(c, 16)) for c in f"{n:X}") + "@"


# Every primitive type code, each a parameter: a PrimitiveTypeNode, a record
# of the parameter list and a slot of the parameter array each. Which of the
# arena's calls the compiler kept out of line differs per kind (in Debian's
# LLVM 19, those of the "_" kinds).
PRIMITIVES = "CDEFGHIJKMNO_N_J_K_W_Q_S_U$$T"

# Names that, while parsing, allocate in the arena alone, n steps each.
ARENA = {
    "pointers": lambda n: "?x@@3" + "PA" * n + "HA",
    "primitives": lambda n: "?f@@YAX" + PRIMITIVES * n + "@Z",
    # A parameter back-reference makes no node: a record and a slot only.
    "records": lambda n: "?f@@YAXPAH" + "0" * n + "@Z",
    "name_components": lambda n: "?a" + "@b" * n + "@@3HA",
    "array_dimensions": lambda n: "?x@@3PAY" + encoded(n) + "0" * n + "HA",
}


def last_fitting(fits, low, high):
    """The largest n in [low, high) for which fits(n), given fits(low) and
    not fits(high), fits being monotone."""
    while high - low > 1:
        mid = (low + high) // 2
        if fits(mid):
            low = mid
        else:
            high = mid
    return low


@pytest.mark.parametrize("case", sorted(ARENA))
def test_arena_growth_is_charged(m, heap_in_use, case):
    # A parse that succeeds keeps its arena; if every block of it was
    # charged, it cannot have kept more than the budget (and malloc's own
    # headers). The longest such parse of the family is found by bisection:
    # past it, parses raise MemoryError.
    make = ARENA[case]

    def kept(n):
        """Heap that parsing make(n) keeps, or None on MemoryError."""
        d = m.Demangler()
        text = make(n)
        gc.disable()  # a collection in between would hide bytes kept
        try:
            before = heap_in_use()
            root = d.parse(text)
            grown = heap_in_use() - before
        except MemoryError:
            return None
        finally:
            gc.enable()
        assert root is not None and not d.error, case
        return grown

    most = last_fitting(lambda n: len(make(n)) <= MAX_TEXT, 1, MAX_TEXT)
    limit = BUDGET + BUDGET // 64 + 4096  # malloc's chunk headers and page rounding

    largest = kept(most)
    if largest is not None:
        assert largest <= limit, f"{case}: a parse kept {largest} bytes, over the budget"
        pytest.skip(SMALLER_BUDGET)
    assert kept(1) is not None
    low = last_fitting(lambda n: kept(n) is not None, 1, most)
    largest = kept(low)
    assert largest <= limit, f"{case}: a parse kept {largest} bytes, over the budget {BUDGET}"
    # One step more passes the budget: this one came near it.
    assert largest > BUDGET // 2, f"{case}: {largest} bytes already raise MemoryError"


def test_output_buffer_while_parsing_is_charged(m):
    # Each level of nested class templates renders its name into an output
    # buffer to memorise it, then copies it into the arena; level j's name
    # "A<class A<...>>" has at least 9j characters, so n levels charge at
    # least 9n(n-1) bytes, most of them output buffers (each at least as
    # long as the name; the copies alone come to about half the budget).
    def make(n):
        return "?x@@3" + "V?$A@" * n + "H" + "@@" * n + "A"

    n = 1
    while 9 * n * (n - 1) < 1.25 * BUDGET:
        n += 1
    d = m.Demangler()
    assert d.parse(make(n // 8)) is not None and not d.error
    with pytest.raises(MemoryError):
        m.Demangler().parse(make(n))


def test_output_buffer_of_str_is_charged(m):
    # A pointer chain, then nine function pointer types that each take the
    # previous one twice by parameter back-reference: parsing makes a few
    # nodes per byte, but the rendering grows with the chain times 2**9.
    def make(k):
        return "?f@@YAX" + "PA" * k + "H" + "".join(f"P6AX{j}{j}@Z" for j in range(9)) + "@Z"

    def rendered(k):
        d = m.Demangler()
        root = d.parse(make(k))
        assert root is not None and not d.error
        return len(str(root))

    # The rendering's length is linear in k: a + b * (k - 1). It is written
    # in small pieces, so its buffer doubles as it grows: a rendering of L
    # bytes is charged its last two sizes, at least 1.5 L, and at most four
    # times L.
    a, b = rendered(1), rendered(2) - rendered(1)
    over = 1 + -(-int(0.7 * BUDGET - a) // b)
    root = m.Demangler().parse(make(over))
    assert root is not None
    with pytest.raises(MemoryError):
        str(root)
    under = 1 + (BUDGET // 8 - a) // b
    if under > 2:
        assert rendered(under) == a + b * (under - 1)
