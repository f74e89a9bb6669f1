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
