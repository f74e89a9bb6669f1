"""The build refuses set-ups the guard cannot protect, naming the fix.

Each case configures the project against a deliberately unfit set-up (a
fake LLVM config, a doctored copy of LLVM's Demangle library, another
processor, an nm of another format) and expects CMake to fail with its
message; a fit set-up made the same way configures. None of this depends on
the build under test, so it runs with the release module only.
"""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import MODULE

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = [
    pytest.mark.skipif(MODULE != "_ravel", reason="independent of the build: runs once"),
    pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("objcopy") is None,
                       reason="needs cmake and binutils"),
]


def llvm_prefix():
    """The LLVM 19 the project builds with: LLVM_DIR (its config directory
    or its prefix) or the Debian one."""
    given = os.environ.get("LLVM_DIR")
    if given:
        if os.path.exists(os.path.join(given, "LLVMConfig.cmake")):
            return os.path.abspath(os.path.join(given, "..", "..", ".."))
        return given
    return "/usr/lib/llvm-19"


PREFIX = llvm_prefix()
ARCHIVE = os.path.join(PREFIX, "lib", "libLLVMDemangle.a")
INCLUDE = os.path.join(PREFIX, "include")


@pytest.fixture
def fake_llvm(tmp_path):
    """Writes an LLVM config into a directory of its own; returns that
    directory."""
    if not os.path.exists(ARCHIVE):
        pytest.skip(f"no {ARCHIVE}")

    def make(version="19.1.7", rtti="ON", archive=ARCHIVE):
        d = tmp_path / "llvm"
        d.mkdir()
        major, minor = version.split(".")[:2]
        (d / "LLVMConfigVersion.cmake").write_text(
            f'set(PACKAGE_VERSION "{version}")\n'
            f'if("{major}.{minor}" VERSION_EQUAL '
            '"${PACKAGE_FIND_VERSION_MAJOR}.${PACKAGE_FIND_VERSION_MINOR}")\n'
            "  set(PACKAGE_VERSION_COMPATIBLE 1)\n"
            "endif()\n")
        (d / "LLVMConfig.cmake").write_text(
            f"set(LLVM_PACKAGE_VERSION {version})\n"
            f"set(LLVM_ENABLE_RTTI {rtti})\n"
            f'set(LLVM_INCLUDE_DIRS "{INCLUDE}")\n'
            "add_library(LLVMDemangle STATIC IMPORTED)\n"
            f'set_target_properties(LLVMDemangle PROPERTIES IMPORTED_LOCATION "{archive}")\n')
        return d

    return make


def doctored_archive(tmp_path, *objcopy_args):
    out = tmp_path / "libLLVMDemangle.a"
    subprocess.run(["objcopy", *objcopy_args, ARCHIVE, str(out)], check=True)
    return out


def ninja_works():
    # pyenv may put a shim on PATH that fails for the selected version.
    return (shutil.which("ninja") is not None
            and subprocess.run(["ninja", "--version"], capture_output=True).returncode == 0)


GENERATOR = ["-G", "Ninja"] if ninja_works() else []


def configure(tmp_path, *args, env=None):
    build = tmp_path / "build"
    return subprocess.run(
        ["cmake", "-S", ROOT, "-B", str(build), *GENERATOR,
         f"-DPython_EXECUTABLE={sys.executable}", *args],
        capture_output=True, text=True, env=dict(os.environ, **(env or {})), timeout=300)


def refused(result, *phrases):
    """CMake failed and its message holds every phrase (CMake wraps lines)."""
    text = " ".join((result.stdout + result.stderr).split())
    assert result.returncode != 0, text[-2000:]
    for phrase in phrases:
        assert phrase in text, text[-2000:]


def test_fit_fake_llvm_configures(tmp_path, fake_llvm):
    # The fake config is enough for the project: the refusals below come
    # from what each changes, not from the fake itself.
    result = configure(tmp_path, f"-DLLVM_DIR={fake_llvm()}")
    assert result.returncode == 0, result.stderr
    assert "LLVM 19.1.7 from" in result.stdout


NOT_FOUND = ("LLVM 19 was not found", "llvm-19-dev", "LLVM_DIR")


@pytest.mark.parametrize("how", ["option", "environment"])
def test_no_llvm_19_where_llvm_dir_points(tmp_path, how):
    empty = tmp_path / "empty"
    empty.mkdir()
    if how == "option":
        result = configure(tmp_path, f"-DLLVM_DIR={empty}")
    else:
        result = configure(tmp_path, env={"LLVM_DIR": str(empty)})
    refused(result, *NOT_FOUND, str(empty))


def test_other_llvm_version_is_named(tmp_path, fake_llvm):
    result = configure(tmp_path, f"-DLLVM_DIR={fake_llvm(version='18.1.8')}")
    refused(result, *NOT_FOUND, "version 18.1.8")


def test_llvm_without_rtti(tmp_path, fake_llvm):
    result = configure(tmp_path, f"-DLLVM_DIR={fake_llvm(rtti='OFF')}")
    refused(result, "built without RTTI", "LLVM_ENABLE_RTTI is OFF", "-DLLVM_ENABLE_RTTI=ON")


@pytest.mark.parametrize("doctoring, phrases", [
    # An archive whose node classes have no typeinfo, as -fno-rtti makes it.
    ([f"--redefine-sym=_ZTIN4llvm11ms_demangle{c}E=other{c}"
      for c in ("4Node", "18FunctionSymbolNode", "18VariableSymbolNode")],
     ("built without RTTI", "defines no typeinfo for llvm::ms_demangle::Node")),
    (["--remove-section=.eh_frame", "--remove-section=.rela.eh_frame"],
     ("built without unwind tables", "MicrosoftDemangle.cpp.o has no .eh_frame",
      "the process terminates")),
], ids=["no-typeinfo", "no-unwind-tables"])
def test_unfit_demangle_library(tmp_path, fake_llvm, doctoring, phrases):
    archive = doctored_archive(tmp_path, *doctoring)
    result = configure(tmp_path, f"-DLLVM_DIR={fake_llvm(archive=archive)}")
    refused(result, *phrases)


def test_library_without_the_microsoft_demangler(tmp_path, fake_llvm):
    archive = tmp_path / "libLLVMDemangle.a"
    subprocess.run(["ar", "x", ARCHIVE, "Demangle.cpp.o"], cwd=tmp_path, check=True)
    subprocess.run(["ar", "rc", str(archive), "Demangle.cpp.o"], cwd=tmp_path, check=True)
    result = configure(tmp_path, f"-DLLVM_DIR={fake_llvm(archive=archive)}")
    refused(result, "is not a static archive holding MicrosoftDemangle.cpp.o")


def cross(processor, *args):
    return ["-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={processor}", *args]


@pytest.mark.parametrize("processor, phrases", [
    ("riscv64", ("cannot be built for Linux on riscv64", "src/stack_switch.S")),
    ("aarch64", ("measured on x86-64 Linux only", "-DRAVEL_STACK_FIGURES_MEASURED=ON",
                 "fuzz/module_stack.py")),
])
def test_processor_without_stack_figures(tmp_path, processor, phrases):
    refused(configure(tmp_path, *cross(processor)), *phrases)


def test_measured_figures_let_an_unmeasured_processor_build(tmp_path):
    # Cross-configuring stops later, at the target's Python; what matters is
    # that the stack check let it through to the next step.
    result = configure(tmp_path, *cross("aarch64", "-DRAVEL_STACK_FIGURES_MEASURED=ON"))
    assert "measured on x86-64 Linux only" not in " ".join(result.stderr.split())
    assert "LLVM 19.1.7 from" in result.stdout


@pytest.mark.parametrize("nm, phrases", [
    # POSIX format: "name type value size" instead of "value type name".
    ('exec nm -P "$@"', ("cannot read the output of",)),
    # Readable, but shows nothing: the renamed calls must be seen.
    ("exit 0", ("does not show the demangler calling ravel_demangler_",)),
], ids=["posix-format", "silent"])
def test_guard_check_fails_where_it_cannot_read_nm(tmp_path, nm, phrases):
    fake = tmp_path / "nm"
    fake.write_text(f"#!/bin/sh\n{nm}\n")
    fake.chmod(0o755)
    result = configure(tmp_path, f"-DRAVEL_NM={fake}")
    assert result.returncode == 0, result.stderr
    build = subprocess.run(["cmake", "--build", str(tmp_path / "build"),
                            "--target", "ravel_guarded_demangle"],
                           capture_output=True, text=True, timeout=300)
    refused(build, *phrases)
    assert not (tmp_path / "build" / "libLLVMDemangleGuarded.a").exists()
