#!/usr/bin/env bash
# Builds the harness, writes its seeds and fuzzes for SECONDS (default 60).
# Fails when the harness finds a crash, a leak, undefined behaviour, a stack
# larger than the guard's bounds or a slow input; the input is left in DIR.
#
#     fuzz/run.sh [SECONDS] [DIR]   (default 60 build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=${2:-build/fuzz}
fuzz/build.sh "$dir"
rm -rf "$dir/seeds"
tools/py312 fuzz/make_seeds.py "$dir/seeds"
mkdir -p "$dir/corpus"
"$dir/fuzz_guard" -max_total_time="$seconds" -max_len=40000 -timeout=10 \
    -rss_limit_mb=4096 -dict=fuzz/ms.dict -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "$dir/seeds"
