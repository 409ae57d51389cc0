#!/usr/bin/env bash
# Builds the parser benchmarks (Release, -DID_BUILD_BENCH=ON) in build-bench/ and runs them.
#
#   scripts/bench.sh [benchmark options...]     e.g. --benchmark_filter=FetchLine
#
# Each parser runs at 10, 1,000 and 100,000 lines or items; items_per_second should stay about
# the same across the three sizes, and the "_BigO" rows give the fitted linear coefficient.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DID_BUILD_BENCH=ON \
  -DID_BUILD_TESTS=OFF -DID_BUILD_APP=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_parsers
"$build/bench/bench_parsers" "$@"
