# Sourced by fuzz/build.sh and .ci/run: where LLVM 19 is.
#
# LLVM_DIR, as CMake takes it (the directory of LLVM 19's LLVMConfig.cmake),
# or the prefix LLVM is installed under; Debian's /usr/lib/llvm-19 when it
# is not set. Sets LLVM_PREFIX and CLANGXX (LLVM's own clang++ when it has
# one, else clang++-19 from PATH; set CLANGXX to choose another).
llvm_given=${LLVM_DIR:-/usr/lib/llvm-19}
if [ -f "$llvm_given/LLVMConfig.cmake" ]; then
    LLVM_PREFIX=$(cd "$(readlink -f "$llvm_given")/../../.." && pwd)
else
    LLVM_PREFIX=$llvm_given
fi
if [ -z "${CLANGXX:-}" ]; then
    if [ -x "$LLVM_PREFIX/bin/clang++" ]; then
        CLANGXX=$LLVM_PREFIX/bin/clang++
    else
        CLANGXX=clang++-19
    fi
fi

# Whether $CLANGXX links a libFuzzer harness with the sanitizers: asks the
# compiler rather than looking for its runtime's file names, which differ
# per processor and per layout.
llvm_links_fuzzer() {
    command -v "$CLANGXX" >/dev/null 2>&1 || return 1
    local tmp
    tmp=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }' \
        >"$tmp/probe.cpp"
    "$CLANGXX" -fsanitize=fuzzer,address,undefined "$tmp/probe.cpp" -o "$tmp/probe" \
        >/dev/null 2>&1
    local rc=$?
    rm -rf "$tmp"
    return $rc
}
