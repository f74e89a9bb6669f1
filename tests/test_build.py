"""What the shared object of the build under test exports and carries."""
import shutil
import subprocess

import pytest

from conftest import MODULE

pytestmark = pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")


def nm(path, *flags):
    out = subprocess.run(["nm", *flags, path], capture_output=True, text=True, check=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def test_entry_point_is_the_only_export(m):
    # The statically linked demangler and the standard library's template
    # instantiations stay inside the module.
    assert nm(m.__file__, "-D", "--defined-only") == [f"PyInit_{MODULE}"]


def test_debug_build_keeps_its_symbols(m):
    if MODULE != "_ravel_d":
        pytest.skip("release build")
    out = subprocess.run(["readelf", "-S", m.__file__], capture_output=True, text=True).stdout
    assert ".debug_info" in out
    assert any("bind_module" in s for s in nm(m.__file__, "-C"))


def test_demangler_binds_to_its_own_inline_functions(m):
    # The copy of LLVM's Demangle library that the module links has its weak
    # functions (the demangler's inline functions kept out of line) renamed
    # (cmake/guard_demangler.cmake), so that its calls, and the allocations
    # in them, reach its own guarded copies and never a copy of the module's
    # sources that calls the real allocator, whatever the link order.
    names = nm(m.__file__)
    assert any(s.startswith("ravel_guarded__ZN4llvm11ms_demangle") for s in names)
    assert any(s.startswith("ravel_demangler_") for s in names)


def test_thread_locals_need_no_allocation(m):
    # A thread-local of the dynamic model is allocated on first access from
    # each thread, and glibc aborts the process when that fails: every
    # thread-local of the module is in the static TLS block instead.
    assert "__tls_get_addr" not in nm(m.__file__, "-D", "--undefined-only")
    out = subprocess.run(["readelf", "-d", m.__file__], capture_output=True, text=True).stdout
    assert "STATIC_TLS" in out
