#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
# and runs all of it with ctest, leak detection on. Any report fails the test that made it.
#
#   scripts/sanitize.sh [ctest options...]
#
# Uses clang when it is installed, gcc otherwise (CXX set by the caller wins).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-asan

if [ -z "${CXX:-}" ] && command -v clang++ >/dev/null; then
  export CC=clang CXX=clang++
fi
# The window and its tests are part of the suite once the window has its build file.
app=OFF
[ -f "$root/app/CMakeLists.txt" ] && app=ON

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DID_SANITIZE=ON \
  -DID_BUILD_TESTS=ON -DID_BUILD_APP=$app >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:check_initialization_order=1:strict_init_order=1
export LSAN_OPTIONS=report_objects=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
