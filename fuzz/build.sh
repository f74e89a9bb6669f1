#!/usr/bin/env bash
# Builds the fuzz harness (clang-19, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) over src/guard.cpp and LLVM's Demangle library,
# linked with the same allocation wrappers as the module, and the stack probe.
#
#     fuzz/build.sh [DIR]        (default build/fuzz: DIR/fuzz_guard, DIR/stack_probe)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/fuzz}
llvm=/usr/lib/llvm-19
mkdir -p "$out"
clang++-19 -std=c++17 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -DRAVEL_GUARD_EXACT_STACK -isystem "$llvm/include" \
    fuzz/fuzz_guard.cpp src/guard.cpp "$llvm/lib/libLLVMDemangle.a" \
    -Wl,--wrap=malloc,--wrap=realloc,--wrap=free,--wrap=_Znwm,--wrap=_Znam \
    -o "$out/fuzz_guard"
clang++-19 -std=c++17 -O2 -isystem "$llvm/include" \
    fuzz/stack_probe.cpp "$llvm/lib/libLLVMDemangle.a" -o "$out/stack_probe"
