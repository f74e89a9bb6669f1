#!/usr/bin/env python3
"""Stack bytes per byte of text that a built module uses, parsing and
rendering the families that nest deepest, as the module runs them.

Each call runs on a new thread whose stack is too small for it, so the call
takes the module's separate stack, a fresh mapping of its own; that
mapping's resident size afterwards is the call's high-water mark. The texts
are short enough for every call's separate stack to be one that a thread
keeps after its call (at most 1 MiB above a guard page).

    tools/py312 fuzz/module_stack.py BUILD_DIR _ravel|_ravel_d

On a processor or system where the figures of src/guard.cpp (kStackPerByte,
kStackBase) were not measured, CMake refuses to build. To measure them there:
configure with -DRAVEL_STACK_FIGURES_MEASURED=ON and build both modules, run
this script on each and fuzz/build.sh's DIR/stack_probe (the library alone),
raise kStackPerByte above the largest figure with a margin (and kStackBase if
the guard's frames need more), and check with fuzz/run.sh, which runs every
call on a stack of just the size they give. Then name the processor as
measured in ravel_check_platform (cmake/checks.cmake).
"""
import importlib
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import adversarial  # noqa: E402


PAGE = os.sysconf("SC_PAGESIZE")
KEPT_STACKS = [1 << k for k in range(17, 21)]  # 128 KiB to 1 MiB


def separate_stack_resident():
    # The separate stack is a mapping of a power of two bytes right above
    # its guard page (a page mapped with no access): Python's arenas are
    # 1 MiB too, but have no guard page.
    resident, candidate, previous = 0, False, None
    with open("/proc/self/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and ":" not in parts[0]:
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                candidate = (hi - lo in KEPT_STACKS and parts[1].startswith("rw")
                             and previous == (lo - PAGE, lo, "---p"))
                previous = (lo, hi, parts[1])
            elif parts[0] == "Rss:" and candidate:
                resident = max(resident, int(parts[1]) * 1024)
    return resident


def on_new_thread(call):
    out = []

    def body():
        try:
            call()
        except MemoryError:
            pass
        out.append(separate_stack_resident())

    threading.stack_size(80 * 1024)
    try:
        t = threading.Thread(target=body)
        t.start()
    finally:
        threading.stack_size(0)
    t.join()
    return out[0]


def main(argv):
    sys.path.insert(0, os.path.abspath(argv[1]))
    m = importlib.import_module(argv[2])
    # At most 4095 bytes: a rendering's bound is the deepest tree alive
    # rounded up to a power of two, 4096 units would need a larger stack.
    cases = [("open_templates", 800), ("pointers32", 2000), ("function_parameters", 680),
             ("templates", 300), ("arrays", 800)]
    print(f"{argv[2]}: stack bytes per byte of text")
    for family, n in cases:
        text = adversarial.FAMILIES[family](n)
        parse = on_new_thread(lambda: m.Demangler().parse(text)) / len(text)
        root = m.Demangler().parse(text)
        line = f"  {family:20} {len(text):6} bytes  parse {parse:6.1f}"
        if root is not None:
            render = on_new_thread(lambda: str(root)) / len(text)
            line += f"  render {render:6.1f}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
