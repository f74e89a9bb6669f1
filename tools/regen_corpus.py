#!/usr/bin/env python3
"""Regenerates the third column of tests/data/msvc-names.tsv.

The first two columns (source, mangled name) are kept as they are; the third
becomes what `llvm-undname NAME` prints with default flags, or ERROR when it
reports "error: Invalid mangled name". Usage:

    tools/regen_corpus.py [--undname PATH] [--check] [TSV]

With --check the file is left alone and the exit status tells whether it is
up to date.
"""
import argparse
import csv
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TSV = os.path.join(HERE, "..", "tests", "data", "msvc-names.tsv")
DEFAULT_UNDNAME = "/usr/lib/llvm-19/bin/llvm-undname"
INVALID = "error: Invalid mangled name"


def render(undname, name):
    # For a name given as an argument, llvm-undname prints the name, a line
    # break, then the rendering and two line breaks on success, or just one
    # more line break (and INVALID on stderr, status 1) on failure.
    proc = subprocess.run([undname, name], capture_output=True, check=False)
    out = proc.stdout.decode("utf-8")
    err = proc.stderr.decode("utf-8", "replace")
    echo = name + "\n"
    if not out.startswith(echo):
        raise SystemExit(f"unexpected output for {name!r}: {out!r}")
    rest = out[len(echo):]
    if proc.returncode != 0:
        if INVALID not in err or rest != "\n":
            raise SystemExit(f"unexpected failure for {name!r}: {out!r} {err!r}")
        return "ERROR"
    if err or not rest.endswith("\n\n") or "\n" in rest[:-2] or "\t" in rest:
        raise SystemExit(f"unexpected output for {name!r}: {out!r} {err!r}")
    return rest[:-2]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tsv", nargs="?", default=DEFAULT_TSV)
    ap.add_argument("--undname", default=DEFAULT_UNDNAME)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args(argv)

    with open(args.tsv, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    header, body = rows[0], rows[1:]

    # Plain tab-joined lines: the names hold quote characters, which the csv
    # writer would insist on escaping.
    lines = ["\t".join(header)]
    changed = 0
    for row in body:
        source, mangled = row[0], row[1]
        rendering = render(args.undname, mangled)
        if len(row) < 3 or row[2] != rendering:
            changed += 1
        lines.append("\t".join([source, mangled, rendering]))

    if args.check:
        print(f"{changed} of {len(body)} renderings differ", file=sys.stderr)
        return 1 if changed else 0
    with open(args.tsv, "w", newline="", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{len(body)} rows, {changed} renderings changed", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
