#!/usr/bin/env python3
"""How much the Python module adds to the demangler's own cost.

Over every name of tests/data/msvc-names.tsv, each measurement repeated
until it has taken at least --min-time seconds (best of --rounds):

  1. raw C++: per name a new llvm::ms_demangle::Demangler, parse, and
     Node::toString of the root (bench/raw.cpp, target ravel_bench_raw);
  2. the module from Python: Demangler(), parse, str() of the root;
  3. as 2, then a walk that reads every property of every node of the tree;
     and the same walk over plain Python copies of the trees (objects with
     __slots__), which is the walker's own share of 3.

Prints ns/name for each and the ratios 2/1, 3/2 and 3/1, for the release
and the debug module; then, per module, the cost of single reads (a flag, a
number, a node already alive or made anew, an enumeration field, kind, a
list of one node, Demangler()), each in ns and as a multiple of reading a
Python __slots__ attribute in the same run. It never judges the figures; it
fails only when something cannot be built or run. bench/ir.py gives the
same figures in instructions, which a busy machine does not move.

    bench/bench.py [--build-dir DIR] [--no-build] [--min-time S] [--rounds N]

By default it configures and builds DIR (build/bench) itself; --no-build
uses an existing build directory as it stands.
"""
import argparse
import importlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "tests", "data", "msvc-names.tsv")
BUILDS = ("_ravel", "_ravel_d")


def read_names():
    with open(CORPUS, encoding="utf-8") as f:
        next(f)
        return [line.rstrip("\n").split("\t")[1] for line in f]


def timed(run, names, min_time, rounds):
    """Best ns/name of `rounds` measurements of at least `min_time` s each."""
    run(names)  # warm-up
    best = None
    for _ in range(rounds):
        passes = 0
        start = time.perf_counter()
        while True:
            run(names)
            passes += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        ns = elapsed * 1e9 / (passes * len(names))
        best = ns if best is None else min(best, ns)
    return best


def module_classes(m):
    """The module's node classes, its record class, and the property names
    of a class (its own and inherited, nearest first)."""
    node_types = {v for v in vars(m).values() if isinstance(v, type) and issubclass(v, m.Node)}
    record_type = m.ThunkSignatureNode.ThisAdjustor
    props = {}

    def names_of(cls):
        found = props.get(cls)
        if found is None:
            found = []
            for klass in cls.__mro__:
                for name, value in vars(klass).items():
                    if isinstance(value, property) and name not in found:
                        found.append(name)
            found = props[cls] = tuple(found)
        return found

    return node_types, record_type, names_of


def make_walk(node_types, record_type, names_of):
    """A lean walk: every property of every node, each node once per tree."""
    # Exact-type tests: isinstance on pybind11's metaclass would take a slow
    # path through __instancecheck__ and measure that instead of the module.

    def walk(root):
        seen = set()
        held = []  # keeps visited objects alive, so their ids stay unique
        stack = [root]
        while stack:
            node = stack.pop()
            if id(node) in seen:
                continue
            seen.add(id(node))
            held.append(node)
            for name in names_of(type(node)):
                value = getattr(node, name)
                kind = type(value)
                if kind in node_types:
                    stack.append(value)
                elif kind is list:
                    for element in value:
                        if type(element) in node_types:
                            stack.append(element)
                elif kind is record_type:
                    for field in names_of(record_type):
                        getattr(value, field)
        return len(held)

    return walk


def make_walker(m):
    return make_walk(*module_classes(m))


def make_copier(m):
    """Copies a tree into plain Python objects of the same shape: one class
    with __slots__ per node class and for the record, the same sharing of
    nodes, every other value (enumerations, kind, numbers, text, None) the
    object the module gave. Walking a copy costs what the walk costs
    without the module: the walker's own share of 3. Returns the copy
    function and a walk over copies."""
    node_types, record_type, names_of = module_classes(m)
    copies_of = {}

    def copy_class(cls):
        made = copies_of.get(cls)
        if made is None:
            made = copies_of[cls] = type(cls.__name__, (), {"__slots__": names_of(cls)})
        return made

    def copy(root):
        made = {}  # id of a module object -> its copy
        held = []  # keeps the module's objects alive, so their ids stay unique

        def convert(value):
            kind = type(value)
            if kind in node_types or kind is record_type:
                found = made.get(id(value))
                if found is None:
                    found = made[id(value)] = copy_class(kind)()
                    held.append(value)
                    for name in names_of(kind):
                        setattr(found, name, convert(getattr(value, name)))
                return found
            if kind is list:
                return [convert(element) for element in value]
            return value

        return convert(root)

    for cls in node_types | {record_type}:
        copy_class(cls)
    copied_nodes = {copies_of[cls] for cls in node_types}
    walk = make_walk(copied_nodes, copies_of[record_type], lambda cls: cls.__slots__)
    return copy, walk


# Single reads, timed as timeit times a statement: (label, statement, setup).
# The setup names the objects: `sig` a function signature of one pointer
# parameter `ptr`, `lit` an integer literal, `held` keeping ptr.pointee's
# wrapper alive where the read should find it.
READS = [
    ("__slots__ attribute (reference)", "obj.x", ""),
    ("bool property (variadic)", "sig.variadic", ""),
    ("int property (value)", "lit.value", ""),
    ("node property, object alive (pointee)", "ptr.pointee", "held = ptr.pointee"),
    ("node property, new object (pointee)", "ptr.pointee", ""),
    ("enumeration field (call_convention)", "sig.call_convention", ""),
    ("kind (new NodeKind)", "sig.kind", ""),
    ("list of one node (params)", "sig.params", ""),
    ("Demangler()", "Demangler()", ""),
]


def time_reads(m, min_time, rounds):
    """Best ns per execution of each READS statement."""
    import timeit

    class Slots:
        __slots__ = ("x",)

    root = m.Demangler().parse("??$f@$00@@YAXPAH@Z")  # void f<1>(int *)
    results = []
    for label, stmt, setup in READS:
        obj = Slots()
        obj.x = 1
        sig = root.signature
        names = {"obj": obj, "sig": sig, "ptr": sig.params[0], "Demangler": m.Demangler,
                 "lit": root.name.components[-1].template_params[0]}
        exec(setup, names)
        timer = timeit.Timer(stmt, globals=names)
        number, _ = timer.autorange()
        number = max(1, int(number * min_time / 0.2 / rounds))
        best = min(timer.repeat(repeat=rounds, number=number)) / number
        results.append([label, best * 1e9])
    return results


def worker(build, min_time, rounds):
    """Measures 2 and 3 in this interpreter, for one build; prints JSON."""
    m = importlib.import_module(build)
    names = read_names()
    Demangler = m.Demangler
    walk = make_walker(m)

    def parse_render(names):
        for name in names:
            root = Demangler().parse(name)
            if root is not None:
                str(root)

    def parse_render_walk(names):
        for name in names:
            root = Demangler().parse(name)
            if root is not None:
                str(root)
                walk(root)

    nodes = 0
    copy, walk_copy = make_copier(m)
    copies = []
    for name in names:
        root = Demangler().parse(name)
        if root is not None:
            nodes += walk(root)
            copies.append(copy(root))
        else:
            copies.append(None)

    def walk_copies(copies):
        for root in copies:
            if root is not None:
                walk_copy(root)

    result = {
        "module": timed(parse_render, names, min_time, rounds),
        "walk": timed(parse_render_walk, names, min_time, rounds),
        "walker": timed(walk_copies, copies, min_time, rounds),
        "nodes": nodes,
        "reads": time_reads(m, min_time, rounds),
    }
    print(json.dumps(result))


def tool(name):
    """A working `name`: the one installed next to this interpreter (pip's
    cmake and ninja), else the one on PATH; None if neither runs."""
    scripts = sysconfig.get_path("scripts")
    # pyenv may put a shim on PATH that fails for the selected version.
    for candidate in (os.path.join(scripts, name), shutil.which(name)):
        if candidate and os.access(candidate, os.X_OK) and subprocess.run(
                [candidate, "--version"], capture_output=True).returncode == 0:
            return candidate
    return None


def build(build_dir):
    cmake = tool("cmake")
    missing = [] if cmake else ["cmake"]
    # The project's CMake asks this interpreter where pybind11's CMake files are.
    if importlib.util.find_spec("pybind11") is None:
        missing.append("'pybind11>=2.11.1,<2.12'")
    if missing:
        sys.exit(f"bench.py builds the modules with CMake and needs {' and '.join(missing)}: "
                 f"{sys.executable} -m pip install {' '.join(missing)} ninja")
    generator = []
    ninja = tool("ninja")
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and ninja:
        generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run([cmake, "-S", ROOT, "-B", build_dir, *generator,
                    f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", build_dir, "--target", *BUILDS, "ravel_bench_raw"],
                   check=True, stdout=subprocess.DEVNULL)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--min-time", type=float, default=1.0)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--builds", nargs="+", default=list(BUILDS), choices=BUILDS)
    ap.add_argument("--worker", choices=BUILDS, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    build_dir = os.path.abspath(args.build_dir)

    if args.worker:
        sys.path.insert(0, build_dir)
        worker(args.worker, args.min_time, args.rounds)
        return 0

    if not args.no_build:
        build(build_dir)

    raw_program = os.path.join(build_dir, "bench", "ravel_bench_raw")
    out = subprocess.run([raw_program, CORPUS, str(args.min_time), str(args.rounds)],
                         check=True, capture_output=True, text=True).stdout
    fields = dict(line.split("=", 1) for line in out.split())
    raw = float(fields["raw_ns_per_name"])
    print(f"corpus: {fields['names']} names; best of {args.rounds} runs of >= {args.min_time} s")
    print(f"{'1 raw C++: new Demangler, parse, toString':<48}{raw:10.1f} ns/name")

    for build_name in args.builds:
        # The two builds cannot share an interpreter.
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", build_name,
                               "--build-dir", build_dir, "--min-time", str(args.min_time),
                               "--rounds", str(args.rounds)],
                              check=True, capture_output=True, text=True)
        r = json.loads(proc.stdout)
        print(f"{build_name}:")
        print(f"{'  2 Demangler(), parse, str()':<48}{r['module']:10.1f} ns/name"
              f"   2/1 = {r['module'] / raw:.2f}")
        print(f"{'  3 as 2, then every property of every node':<48}{r['walk']:10.1f} ns/name"
              f"   3/2 = {r['walk'] / r['module']:.2f}   3/1 = {r['walk'] / raw:.2f}"
              f"   ({r['nodes']} nodes)")
        print(f"{'  (the walk of 3 over plain Python copies)':<48}{r['walker']:10.1f} ns/name"
              f"   of 3 - 2: {r['walker'] / (r['walk'] - r['module']):.0%}")
        slots = r["reads"][0][1]
        for label, ns in r["reads"]:
            print(f"    {label:<44}{ns:10.1f} ns/read   x{ns / slots:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
