#!/usr/bin/env python3
"""Writes the fuzz harness's seed inputs into a directory.

One file per name of tests/data/msvc-names.tsv, the adversarial families of
tests/test_robustness.py at small sizes, and inputs of several lines that
make later names reach the trees of earlier ones through back-references.

    fuzz/make_seeds.py DIR
"""
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import adversarial  # noqa: E402


def corpus_names():
    with open(os.path.join(HERE, "..", "tests", "data", "msvc-names.tsv"), encoding="utf-8") as f:
        next(f)
        return [line.rstrip("\n").split("\t")[1] for line in f]


def seeds():
    names = corpus_names()
    yield from names
    for name, family in adversarial.FAMILIES.items():
        for n in (1, 2, 3, 8, 40, 300):
            yield family(n)
        for nbytes in (4000, 30000, 33000):
            yield adversarial.sized(name, nbytes)
    # Where the budget runs out at every kind of allocation.
    for k in range(8, 24):
        yield adversarial.backref_doubling(k)
    for n in range(200, 6000, 97):
        yield adversarial.FAMILIES["templates"](n)
    for n in range(100, 3000, 37):
        yield adversarial.FAMILIES["local_scopes"](n)
    # Function-parameter back-references carried from one line to the next,
    # as deep as the table allows.
    yield "\n".join(["?f@@YAXPEAPEAH@Z", "?g@@YAXP6AX0@Z@Z", "?h@@YAX1@Z"])
    yield "\n".join(["?f@@YAX" + "PEA" * 200 + "H@Z", "?x@?1??g@@YAX0@Z@3HA"])
    for depth in (10, 300):
        texts = ["?f0@@YAX" + "PA" * depth + "H@Z"]
        texts += [f"?f{k}@@YAX" + "PA" * depth + f"P6AX{k - 1}@Z@Z" for k in range(1, 10)]
        texts.append("?x@?1??g@@YAX9@Z@3HA")
        yield "\n".join(texts)
    for i in range(0, len(names) - 2, 97):
        yield "\n".join(names[i:i + 3])


def main(argv):
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for text in seeds():
        data = text.encode("utf-8", "surrogateescape")
        name = hashlib.sha1(data).hexdigest()
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
