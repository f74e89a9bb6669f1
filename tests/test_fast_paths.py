"""The shipped builds take the shorter ways into Demangler(), parse, str()
and the property getters.

Every other test holds both ways to the same behaviour (CI runs the whole
suite on a build configured with -DRAVEL_FAST_PATHS=OFF too); these show
that the shorter ways are in place, so that losing one is a failed test
rather than a slowdown nobody sees. They read, with ctypes, the slots that
CPython calls: a slot that is still the one pybind11 or CPython would give
means that call goes through pybind11's generic dispatch. Set
RAVEL_NO_FAST_PATHS=1 to run the suite on a build without them.
"""
import ctypes
import os

import pytest

pytestmark = pytest.mark.skipif(os.environ.get("RAVEL_NO_FAST_PATHS") == "1",
                                reason="build without the fast paths")

P = ctypes.c_void_p
N = ctypes.c_ssize_t


class PyTypeObject(ctypes.Structure):
    # CPython 3.12's struct _typeobject, up to tp_vectorcall.
    _fields_ = [
        ("ob_refcnt", N), ("ob_type", P), ("ob_size", N),
        ("tp_name", ctypes.c_char_p), ("tp_basicsize", N), ("tp_itemsize", N),
        ("tp_dealloc", P), ("tp_vectorcall_offset", N), ("tp_getattr", P), ("tp_setattr", P),
        ("tp_as_async", P), ("tp_repr", P), ("tp_as_number", P), ("tp_as_sequence", P),
        ("tp_as_mapping", P), ("tp_hash", P), ("tp_call", P), ("tp_str", P),
        ("tp_getattro", P), ("tp_setattro", P), ("tp_as_buffer", P), ("tp_flags", ctypes.c_ulong),
        ("tp_doc", P), ("tp_traverse", P), ("tp_clear", P), ("tp_richcompare", P),
        ("tp_weaklistoffset", N), ("tp_iter", P), ("tp_iternext", P), ("tp_methods", P),
        ("tp_members", P), ("tp_getset", P), ("tp_base", P), ("tp_dict", P),
        ("tp_descr_get", P), ("tp_descr_set", P), ("tp_dictoffset", N), ("tp_init", P),
        ("tp_alloc", P), ("tp_new", P), ("tp_free", P), ("tp_is_gc", P), ("tp_bases", P),
        ("tp_mro", P), ("tp_cache", P), ("tp_subclasses", P), ("tp_weaklist", P),
        ("tp_del", P), ("tp_version_tag", ctypes.c_uint), ("tp_finalize", P),
        ("tp_vectorcall", P),
    ]


class PyCFunctionObject(ctypes.Structure):
    _fields_ = [("ob_refcnt", N), ("ob_type", P), ("m_ml", P), ("m_self", P),
                ("m_module", P), ("m_weakreflist", P), ("vectorcall", P)]


def type_slots(cls):
    slots = PyTypeObject.from_address(id(cls))
    # The layout is the interpreter's: fields early, in the middle and late
    # in the struct read what Python reports.
    assert slots.tp_basicsize == cls.__basicsize__
    assert slots.tp_flags == cls.__flags__
    assert slots.tp_base == id(cls.__base__)
    assert slots.tp_dictoffset == cls.__dictoffset__
    return slots


def function_slots(function):
    """The PyCFunctionObject behind a bound C++ function (instancemethod or
    builtin)."""
    function = getattr(function, "__func__", function)
    assert type(function).__name__ == "builtin_function_or_method", function
    slots = PyCFunctionObject.from_address(id(function))
    assert slots.m_self == id(function.__self__)
    return slots


class Generic:
    """What CPython gives a class that defines these in its dictionary, as
    pybind11 does: slots that look the method up and call it."""

    def __init__(self):
        pass

    def __str__(self):
        return ""


def classes(m):
    """Every class the module registers, nested ones (ThisAdjustor) too."""
    found, stack = [], [v for v in vars(m).values() if isinstance(v, type)]
    while stack:
        cls = stack.pop()
        if cls.__module__ == m.__name__ and cls not in found:
            found.append(cls)
            stack.extend(v for v in vars(cls).values() if isinstance(v, type))
    return found


def test_every_property_getter_has_a_vectorcall(m):
    getters = [(cls.__qualname__, name, value.fget)
               for cls in classes(m) for name, value in vars(cls).items()
               if isinstance(value, property)]
    named = {f"{cls}.{name}" for cls, name, _ in getters}
    assert {"Node.kind", "FunctionSymbolNode.signature", "QualifiedNameNode.components",
            "ThunkSignatureNode.ThisAdjustor.static_offset"} <= named
    plain = [f"{cls}.{name}" for cls, name, fget in getters
             if function_slots(fget).vectorcall is None]
    # pybind11's functions take keyword arguments: CPython leaves their
    # vectorcall empty and calls them through tp_call, the dispatcher.
    assert plain == []


def test_parse_has_a_vectorcall(m):
    assert function_slots(vars(m.Demangler)["parse"]).vectorcall is not None


def test_demangler_construction_skips_the_generic_init(m):
    slots = type_slots(m.Demangler)
    generic = type_slots(Generic)
    assert slots.tp_init is not None
    # Either __init__ runs on a slot of its own, or calling the class does.
    assert slots.tp_init != generic.tp_init or slots.tp_vectorcall not in (None, generic.tp_vectorcall)


def test_str_of_every_node_class_skips_the_generic_slot(m):
    generic = type_slots(Generic).tp_str
    node_classes = [cls for cls in classes(m) if issubclass(cls, m.Node)]
    assert len(node_classes) == 28
    assert [cls.__name__ for cls in node_classes if type_slots(cls).tp_str in (None, generic)] == []


def test_generic_slots_are_what_the_module_would_have_without_them(m):
    # The comparison means something: an enumeration, which no fast path
    # touches, is a pybind11 class with __init__ and __str__ of its own and
    # has exactly the generic slots, and a plain pybind11 getter has no
    # vectorcall.
    enum = type_slots(m.NodeKind)
    generic = type_slots(Generic)
    assert (enum.tp_init, enum.tp_str) == (generic.tp_init, generic.tp_str)
    assert function_slots(m.NodeKind.__dict__["__int__"]).vectorcall is None


def symbols_at(m):
    """The module's symbols by name and by run-time address, from its symbol
    table (both builds keep one), or None without nm."""
    import shutil
    import subprocess
    if shutil.which("nm") is None:
        return None
    out = subprocess.run(["nm", "-C", "--defined-only", m.__file__], capture_output=True,
                         text=True, check=True).stdout
    offsets = {}
    for line in out.splitlines():
        value, kind, name = line.split(" ", 2)
        if kind in "tTbBdD":
            offsets.setdefault(name, int(value, 16))
    entry = f"PyInit_{m.__name__}"
    base = ctypes.cast(ctypes.CDLL(m.__file__)[entry], P).value - offsets[entry]
    by_name = {name: base + offset for name, offset in offsets.items()}
    return by_name, {address: name for name, address in by_name.items()}


def test_wrappers_are_deallocated_the_short_way(m):
    # Every class's deallocation takes the ties out, then calls the function
    # this variable names: pybind11's own without the fast paths.
    symbols = symbols_at(m)
    if symbols is None:
        pytest.skip("needs binutils' nm")
    by_name, by_address = symbols
    clear = P.from_address(by_name["ravel::wrapper_clear"]).value
    assert by_address.get(clear) == "ravel::(anonymous namespace)::clear_plain(_object*)"
    deallocs = {by_address.get(type_slots(cls).tp_dealloc, "?") for cls in classes(m)}
    assert all("release_at_depth" in name for name in deallocs), deallocs
