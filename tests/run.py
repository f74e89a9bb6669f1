"""Runs the whole test suite once per build, each build in its own interpreter.

The two builds cannot share one interpreter (the second import fails by
design), so pytest runs twice. Extra arguments go to both pytest runs.
Set RAVEL_BUILD_DIR to test modules from a build directory instead of the
installed ones.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILDS = ("_ravel", "_ravel_d")


def main(argv):
    failed = []
    for build in BUILDS:
        env = dict(os.environ, RAVEL_MODULE=build)
        print(f"==== {build} ====", flush=True)
        rc = subprocess.call([sys.executable, "-m", "pytest", HERE, *argv], env=env)
        if rc != 0:
            failed.append(build)
    if failed:
        print("FAILED builds: " + ", ".join(failed), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
