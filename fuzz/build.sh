#!/usr/bin/env bash
# Builds the fuzz harness (clang-19, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) over src/guard.cpp and LLVM's Demangle library,
# with its allocations routed to the guard as in the module, and the stack
# probe.
#
#     fuzz/build.sh [DIR]        (default build/fuzz: DIR/fuzz_guard, DIR/stack_probe)
#
# LLVM_DIR chooses the LLVM 19 (see fuzz/llvm.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/fuzz}
. fuzz/llvm.sh
llvm=$LLVM_PREFIX
[ -f "$llvm/lib/libLLVMDemangle.a" ] || {
    echo "fuzz/build.sh: no $llvm/lib/libLLVMDemangle.a (install llvm-19-dev or set LLVM_DIR)" >&2
    exit 1
}
mkdir -p "$out"
# The copy of the library whose allocations reach src/guard.cpp, as the
# module's build makes it.
cmake -DOBJCOPY="$(command -v objcopy)" -DNM="$(command -v nm)" -DSYMS=src/guard.syms \
    -DIN="$llvm/lib/libLLVMDemangle.a" -DOUT="$out/libLLVMDemangleGuarded.a" \
    -P cmake/guard_demangler.cmake
"$CLANGXX" -std=c++17 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -DRAVEL_GUARD_EXACT_STACK -isystem "$llvm/include" \
    fuzz/fuzz_guard.cpp src/guard.cpp src/stack_switch.S "$out/libLLVMDemangleGuarded.a" \
    -o "$out/fuzz_guard"
"$CLANGXX" -std=c++17 -O2 -isystem "$llvm/include" \
    fuzz/stack_probe.cpp "$llvm/lib/libLLVMDemangle.a" -o "$out/stack_probe"
