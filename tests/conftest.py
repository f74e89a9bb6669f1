import importlib
import os
import subprocess
import sys
import textwrap

import pytest

MODULE = os.environ.get("RAVEL_MODULE", "_ravel")
OTHER = "_ravel_d" if MODULE == "_ravel" else "_ravel"
BUILD_DIR = os.environ.get("RAVEL_BUILD_DIR")
if BUILD_DIR:
    sys.path.insert(0, os.path.abspath(BUILD_DIR))

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


@pytest.fixture(scope="session")
def m():
    """The build under test (_ravel or _ravel_d)."""
    return importlib.import_module(MODULE)


def parse(m, name):
    """Parses `name` on a new Demangler and returns the root (or None)."""
    return m.Demangler().parse(name)


def demangle(m, name, rendering):
    """The root of `name` on a new Demangler, after checking that the parse
    succeeded and, unless `rendering` is None, that it renders so."""
    d = m.Demangler()
    root = d.parse(name)
    assert not d.error, name
    assert root is not None, name
    if rendering is not None:
        assert str(root) == rendering
    return root


def run_child(code, timeout=120, **kwargs):
    """Runs `code` in a new interpreter that imports the same build as `m`.

    A crash there is a failed test, not a dead suite.
    """
    env = dict(os.environ, RAVEL_MODULE=MODULE)
    prelude = (
        "import sys, importlib\n"
        f"sys.path[:0] = {[os.path.abspath(BUILD_DIR)] if BUILD_DIR else []!r}\n"
        f"m = importlib.import_module({MODULE!r})\n"
    )
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=env, **kwargs)
