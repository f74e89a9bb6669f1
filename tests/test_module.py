"""Import entry point and module body: what a completed import looks like,
re-import, the two builds in one interpreter, and the interpreter version
check."""
import glob
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import MODULE, OTHER, run_child

ENUMS = [
    "Qualifiers", "StorageClass", "PointerAffinity", "FunctionRefQualifier", "CallingConv",
    "ReferenceKind", "PrimitiveKind", "CharKind", "IntrinsicFunctionKind",
    "SpecialIntrinsicKind", "FuncClass", "TagKind", "NodeKind",
]

# Everything the body registers, in the order the module gains it.
MODULE_CLASSES = ENUMS + [
    "Node", "QualifiedNameNode", "IdentifierNode", "SymbolNode", "VariableSymbolNode",
    # type-node binder
    "TypeNode", "PrimitiveTypeNode", "FunctionSignatureNode", "ThunkSignatureNode",
    "PointerTypeNode", "TagTypeNode", "ArrayTypeNode", "CustomTypeNode",
    # identifier-node binder
    "VcallThunkIdentifierNode", "DynamicStructorIdentifierNode", "NamedIdentifierNode",
    "IntrinsicFunctionIdentifierNode", "LiteralOperatorIdentifierNode",
    "LocalStaticGuardIdentifierNode", "ConversionOperatorIdentifierNode",
    "StructorIdentifierNode", "RttiBaseClassDescriptorNode",
    "TemplateParameterReferenceNode", "IntegerLiteralNode",
    # symbol-node binder
    "SpecialTableSymbolNode", "LocalStaticGuardVariableNode", "EncodedStringLiteralNode",
    "FunctionSymbolNode",
    "Demangler",
]


def test_module_name_and_file(m):
    assert m.__name__ == MODULE
    # Imported through its own PyInit_ entry point under its own name.
    assert os.path.basename(m.__file__).split(".")[0] == MODULE


def test_doc(m):
    assert m.__doc__ == "Internal module to interface with llvm::ms_demangle"


def test_version_is_the_quoted_text(m):
    assert m.__version__ == '"0.0.1"'
    assert m.__version__.encode() == bytes([0x22, 0x30, 0x2E, 0x30, 0x2E, 0x31, 0x22])


def test_attribute_order(m):
    names = list(vars(m))
    public = [n for n in names if not n.startswith("__")]
    assert public == MODULE_CLASSES
    # The first __version__ is set before anything is registered; overwriting
    # it at the end keeps its place in the namespace.
    assert names.index("__version__") < names.index("Qualifiers")
    assert names.index("__doc__") < names.index("__version__")


@pytest.mark.parametrize("name", MODULE_CLASSES)
def test_class_module_and_qualname(m, name):
    cls = getattr(m, name)
    assert cls.__module__ == MODULE
    assert cls.__qualname__ == name
    assert cls.__name__ == name


def test_nested_record_class_names(m):
    cls = m.ThunkSignatureNode.ThisAdjustor
    assert cls.__module__ == MODULE
    assert cls.__qualname__ == "ThunkSignatureNode.ThisAdjustor"
    assert "ThisAdjustor" not in vars(m)


def test_both_builds_demangle_the_example(m):
    assert str(m.Demangler().parse("?x@@3HA")) == "int x"


def test_reimport_after_removal_from_sys_modules():
    r = run_child(f"""
        import sys
        classes = {{k: v for k, v in vars(m).items() if isinstance(v, type)}}
        del sys.modules[{MODULE!r}]
        m2 = importlib.import_module({MODULE!r})
        assert m2 is not m
        assert sys.modules[{MODULE!r}] is m2
        # Filled from the first import's copy: the very same class objects.
        for k, v in classes.items():
            assert getattr(m2, k) is v, k
        assert [k for k in vars(m2) if not k.startswith("__")] == list(classes)
        assert m2.__version__ == '"0.0.1"'
        assert m2.__doc__ == m.__doc__
        assert str(m2.Demangler().parse("?x@@3HA")) == "int x"
        # Objects of either module object are of the one class.
        assert isinstance(m.Demangler().parse("?x@@3HA"), m2.VariableSymbolNode)
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_other_build_fails_to_import_into_the_same_interpreter():
    r = run_child(f"""
        import sys
        for attempt in range(2):
            try:
                importlib.import_module({OTHER!r})
            except ImportError as e:
                assert str(e) == 'generic_type: type "Qualifiers" is already registered!', str(e)
                assert e.__cause__ is None
            else:
                raise AssertionError("second build imported")
            assert {OTHER!r} not in sys.modules
        # The first build goes on working.
        d = m.Demangler()
        assert str(d.parse("?f@@YAXPAH0@Z")) == "void __cdecl f(int *, int *)"
        assert m.Qualifiers.Const.value == 1
        assert m.Qualifiers.__module__ == {MODULE!r}
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def other_interpreters():
    """pyenv's interpreters of a minor version other than 3.12, if any."""
    found = {}
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for minor in ("3.11", "3.13"):
        for prefix in sorted(glob.glob(os.path.join(root, "versions", minor + ".*")), reverse=True):
            exe = os.path.join(prefix, "bin", "python" + minor)
            if os.access(exe, os.X_OK):
                found[minor] = exe
                break
        else:
            exe = shutil.which("python" + minor)
            if exe:
                found[minor] = exe
    return found


INTERPRETERS = other_interpreters()


@pytest.mark.parametrize("minor", ["3.11", "3.13"])
def test_version_check_refuses_other_interpreters(m, minor, tmp_path):
    exe = INTERPRETERS.get(minor)
    if exe is None:
        pytest.skip(f"no Python {minor} interpreter")
    # Under a plain file name the other interpreter loads the 3.12 build and
    # calls its entry point; lazy binding keeps the loader from refusing
    # symbols that interpreter lacks before the check runs.
    shutil.copy(m.__file__, tmp_path / f"{MODULE}.so")
    code = textwrap.dedent(f"""
        import os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import {MODULE}
        except ImportError as e:
            assert {MODULE!r} not in sys.modules
            print(repr((str(e), sys.version)))
        else:
            print("imported")
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYENV_VERSION"] = os.path.basename(os.path.dirname(os.path.dirname(exe)))
    r = subprocess.run([exe, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                       cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    message, version = eval(r.stdout)
    assert version.startswith(minor + ".")
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}.")


def test_failed_imports_release_their_module_objects():
    # Each attempt runs the entry point of the other build up to its body,
    # which fails registering Qualifiers; the module object it made must go
    # with the failure.
    r = run_child(f"""
        import gc, types
        def modules():
            gc.collect()
            return sum(1 for o in gc.get_objects() if type(o) is types.ModuleType)
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        def attempts(n):
            for _ in range(n):
                try:
                    importlib.import_module({OTHER!r})
                except ImportError:
                    pass
                else:
                    raise AssertionError("second build imported")
        attempts(200)
        before, rss_before = modules(), rss()
        attempts(2000)
        print(modules() - before, rss() - rss_before)
    """)
    assert r.returncode == 0, r.stderr
    grown_modules, grown_rss = map(int, r.stdout.split())
    assert grown_modules == 0
    # A leaked module object costs some hundreds of bytes: 2000 of them
    # would be more than a MiB.
    assert grown_rss < 512 * 1024
