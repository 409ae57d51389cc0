#!/usr/bin/env bash
# Builds the programs that run threads of their own (the watch, the desktop notifications,
# inbox-count and their tests) with
# ThreadSanitizer in build-tsan/ and runs their tests with ctest. Any report of a data race, a
# lock order inversion or a misused lock fails the test that made it.
#
#   scripts/tsan.sh [ctest options...]
#
# Uses clang when it is installed, gcc otherwise (CXX set by the caller wins).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-tsan

if [ -z "${CXX:-}" ] && command -v clang++ >/dev/null; then
  export CC=clang CXX=clang++
fi
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DID_BUILD_TESTS=ON \
  -DID_BUILD_APP=OFF -DID_BUILD_DOCS=OFF -DID_INSTALL=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
# The test programs of the threaded rooms; every other program is single-threaded.
targets=(test_watch test_watch_scripted test_notify inbox-count)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" -R '^test_(watch|watch_scripted|notify)\.' "$@"
