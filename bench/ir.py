#!/usr/bin/env python3
"""The measurements of bench/bench.py in instructions instead of time.

On a shared machine timings move by a factor of two from one run to the
next; instruction counts (valgrind's callgrind) do not. Each figure is the
difference between a run that does the work N times and one that does it
0 times, divided by N: instructions per name for 1, 2, 3 and the walk over
plain copies, per read for the single reads (bench.READS), each also as a
multiple of 1 or of the __slots__ read.

    bench/ir.py [--build-dir DIR] [--builds _ravel _ravel_d]

Needs valgrind and a build directory that bench/bench.py has built (or
--no-build'ed): the modules and bench/ravel_bench_raw. Figures only.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402

READ_TIMES = 20000


def instructions(command, env=None):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          *command], capture_output=True, text=True, env=env)
    found = re.search(r"refs:\s+([\d,]+)", out.stderr)
    if out.returncode != 0 or not found:
        raise RuntimeError(f"{command}: {out.stderr[-2000:]}")
    return int(found.group(1).replace(",", ""))


def child(build_dir, build, what, times):
    """Runs in the measured interpreter: `what` done `times` times."""
    sys.path.insert(0, build_dir)
    import importlib
    m = importlib.import_module(build)
    names = bench.read_names()
    Demangler = m.Demangler
    if what.startswith("read:"):
        label, stmt, setup = bench.READS[int(what[5:])]

        class Slots:
            __slots__ = ("x",)

        root = Demangler().parse("??$f@$00@@YAXPAH@Z")
        obj = Slots()
        obj.x = 1
        sig = root.signature
        namespace = {"obj": obj, "sig": sig, "ptr": sig.params[0], "Demangler": Demangler,
                     "lit": root.name.components[-1].template_params[0]}
        code = (f"def run():\n    {setup or 'pass'}\n    for _ in range({times}):\n"
                f"        {stmt}\n")
        exec(code, namespace)
        namespace["run"]()
        return
    walk = bench.make_walker(m)
    copy, walk_copy = bench.make_copier(m)
    copies = []
    if what == "walker":
        for name in names:
            root = Demangler().parse(name)
            copies.append(copy(root) if root is not None else None)
    for _ in range(times):
        if what == "walker":
            for root in copies:
                if root is not None:
                    walk_copy(root)
            continue
        for name in names:
            root = Demangler().parse(name)
            if root is not None:
                str(root)
                if what == "walk":
                    walk(root)


def measure(build_dir, build, what, times):
    def run(n):
        return instructions([sys.executable, os.path.abspath(__file__), "--child", what, str(n),
                             "--build-dir", build_dir, "--builds", build])
    return (run(times) - run(0)) / times


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(bench.ROOT, "build", "bench"))
    ap.add_argument("--builds", nargs="+", default=list(bench.BUILDS), choices=bench.BUILDS)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    build_dir = os.path.abspath(args.build_dir)
    if args.child:
        child(build_dir, args.builds[0], args.child[0], int(args.child[1]))
        return 0

    names = len(bench.read_names())
    raw_program = os.path.join(build_dir, "bench", "ravel_bench_raw")
    # One pass per round (and one to warm up) when no minimum time holds it.
    one, three = (instructions([raw_program, bench.CORPUS, "1e-9", str(r)]) for r in (1, 3))
    raw = (three - one) / 2 / names
    print(f"corpus: {names} names; instructions (callgrind Ir)")
    print(f"{'1 raw C++: new Demangler, parse, toString':<48}{raw:10.0f} Ir/name")
    for build in args.builds:
        module = measure(build_dir, build, "module", 2) / names
        walked = measure(build_dir, build, "walk", 1) / names
        walker = measure(build_dir, build, "walker", 1) / names
        print(f"{build}:")
        print(f"{'  2 Demangler(), parse, str()':<48}{module:10.0f} Ir/name   2/1 = {module / raw:.2f}")
        print(f"{'  3 as 2, then every property of every node':<48}{walked:10.0f} Ir/name"
              f"   3/2 = {walked / module:.2f}   3/1 = {walked / raw:.2f}")
        print(f"{'  (the walk of 3 over plain Python copies)':<48}{walker:10.0f} Ir/name"
              f"   /1 = {walker / raw:.2f}")
        reads = [measure(build_dir, build, f"read:{i}", READ_TIMES) for i in range(len(bench.READS))]
        for (label, _, _), ir in zip(bench.READS, reads):
            print(f"    {label:<44}{ir:10.0f} Ir/read   x{ir / reads[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
