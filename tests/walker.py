"""Walks every property of every node reachable from a root.

Each property's value is checked against the result type that its getter's
signature declares, and every node is rendered with str().
"""
import csv
import os
import re

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

_RESULT = re.compile(r"\) -> (.*)$")


def corpus():
    """Rows (source, mangled, llvm19 rendering or 'ERROR') of the corpus."""
    with open(os.path.join(DATA, "msvc-names.tsv"), newline="") as f:
        rows = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    return [tuple(r) for r in rows[1:]]


def properties(cls):
    """(name, property) of `cls` and its bases, nearest class first."""
    seen = {}
    for klass in cls.__mro__:
        for name, value in vars(klass).items():
            if isinstance(value, property) and name not in seen:
                seen[name] = value
    return list(seen.items())


def declared_result(prop):
    """The result type text of a property's getter signature."""
    first_line = prop.fget.__doc__.strip().splitlines()[0]
    return _RESULT.search(first_line).group(1)


def resolve(m, text):
    """The class that a signature names as `<module>.A.B`, or None."""
    prefix = m.__name__ + "."
    if not text.startswith(prefix):
        return None
    obj = m
    for part in text[len(prefix):].split("."):
        obj = getattr(obj, part)
    return obj


class Walk:
    """Visits a tree; `nodes` keeps every node object seen (so ids stay unique)."""

    def __init__(self, m, allow_unicode_errors=False):
        self.m = m
        self.allow_unicode_errors = allow_unicode_errors
        self.nodes = []
        self.renderings = []
        self.unicode_errors = 0
        self._seen = set()

    def check_value(self, owner, name, prop, value):
        m = self.m
        declared = declared_result(prop)
        where = f"{type(owner).__name__}.{name}"
        if declared == "int":
            assert type(value) is int, where
        elif declared == "bool":
            assert type(value) is bool, where
        elif declared == "str":
            assert type(value) is str, where
        elif declared == "Annotated[List[int], FixedSize(3)]":
            assert type(value) is list and len(value) == 3, where
            assert all(type(v) is int for v in value), where
        elif declared == f"list[{m.__name__}.Node]":
            assert value is None or type(value) is list, where
            for element in value or ():
                assert element is None or isinstance(element, m.Node), where
                if element is not None:
                    self.visit(element)
        else:
            cls = resolve(m, declared)
            assert cls is not None, f"{where}: unresolved type {declared!r}"
            if issubclass(cls, m.Node):
                assert value is None or isinstance(value, cls), where
                if value is not None:
                    self.visit(value)
            else:
                # Enumerations and ThisAdjustor are never None.
                assert isinstance(value, cls), where
                if not hasattr(cls, "__members__"):
                    self.visit_record(value)

    def visit_record(self, record):
        for name, prop in properties(type(record)):
            self.check_value(record, name, prop, getattr(record, name))

    def visit(self, node):
        if id(node) in self._seen:
            return
        self._seen.add(id(node))
        self.nodes.append(node)
        self.renderings.append(str(node))
        for name, prop in properties(type(node)):
            try:
                value = getattr(node, name)
            except UnicodeDecodeError:
                if not self.allow_unicode_errors:
                    raise
                assert declared_result(prop) == "str"
                self.unicode_errors += 1
                continue
            self.check_value(node, name, prop, value)
        return self


def walk(m, root, allow_unicode_errors=False):
    w = Walk(m, allow_unicode_errors)
    if root is not None:
        w.visit(root)
    return w
