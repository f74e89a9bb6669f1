"""Families of hostile mangled names, generated in code.

Each family maps a size n (levels of nesting, or repetitions) to a text;
UNIT gives roughly how many bytes one step of n adds, so that `sized`
can make a text of a given length in bytes.
"""


def backref_doubling(n):
    # A<X, X> whose second argument is a name back-reference to the first:
    # the rendering doubles per level (about 7 MB at n=18).
    t = "V?$A@HH@@"
    for _ in range(n):
        t = "V?$A@" + t + "V1@@@"
    return "?x@@3" + t + "A"


def local_scopes(n):
    # A variable local to a function local to a function ...: each level is
    # a whole symbol parsed, then rendered, inside the name of the next.
    s = "?f@@YAXXZ"
    for _ in range(n):
        s = "?x@?1?" + s + "@3HA"
    return s


FAMILIES = {
    "pointers": lambda n: "?x@@3" + "PEA" * n + "HEA",
    "pointers32": lambda n: "?x@@3" + "PA" * n + "HA",
    "references": lambda n: "?x@@3" + "AEA" * n + "HEA",
    "arrays": lambda n: "?x@@3" + "PAY00" * n + "HA",
    "function_pointers": lambda n: "?x@@3" + "P6A" * n + "X" + "XZ" * n + "A",
    "function_parameters": lambda n: "?x@@3" + "P6AX" * n + "H" + "@Z" * n + "A",
    # Every nested template name is rendered when it is memorised: time and
    # memory grow with the square of n.
    "templates": lambda n: "?x@@3" + "V?$A@" * n + "H" + "@@" * n + "A",
    # The deepest stack per byte measured: never closed, so never rendered.
    "open_templates": lambda n: "?x@@3" + "V?$A@" * n,
    "template_symbols": lambda n: "?x@@3" + "V?$A@$1?x@@3" * n + "HA" + "@@" * n + "A",
    "backref_doubling": backref_doubling,
    "local_scopes": local_scopes,
    # Wide rather than deep.
    "parameters": lambda n: "?f@@YAX" + "PEAH" * n + "@Z",
    "template_arguments": lambda n: "?x@@3V?$A@" + "V?$B@H@@" * n + "@@A",
    "long_identifier": lambda n: "?" + "a" * n + "@@3HA",
    "string_literal": lambda n: "??_C@_0GE@CJBACGMB@" + "?$AA" * n + "@",
    "hashed": lambda n: "??@" + "a" * n + "@",
}

UNIT = {
    "pointers": 3, "pointers32": 2, "references": 3, "arrays": 5,
    "function_pointers": 5, "function_parameters": 6, "templates": 7,
    "open_templates": 5, "template_symbols": 14, "backref_doubling": 10,
    "local_scopes": 10, "parameters": 4, "template_arguments": 8,
    "long_identifier": 1, "string_literal": 4, "hashed": 1,
}


def sized(family, nbytes):
    """A text of `family` about `nbytes` long (the doubling family stays at
    its nesting for that length and is padded with ignored bytes)."""
    n = max(1, nbytes // UNIT[family])
    if family == "backref_doubling":
        n = min(n, 60)
        text = FAMILIES[family](n)
        return text + "A" * max(0, nbytes - len(text))
    if family == "local_scopes":
        n = min(n, 5000)
    return FAMILIES[family](n)
