#!/usr/bin/env bash
# CI's hardening checks after the ordinary test run: the whole test suite under AddressSanitizer
# and UndefinedBehaviorSanitizer with leak detection (build-asan/), the tests of the threaded rooms
# under ThreadSanitizer (build-tsan/), then every fuzz target
# briefly from its seeds and regression inputs (build-fuzz/). The package tests (a second, shared
# build of the whole product, installed and its programs checked) run in the ordinary test run;
# here they would only build the same product once more under the sanitizers.
#
#   scripts/ci-extra.sh [FUZZ_SECONDS]     seconds per fuzz target, default 10
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
start=$SECONDS
bash "$root/scripts/sanitize.sh" -LE package
echo "ci-extra: sanitizer build and tests took $((SECONDS - start)) s"
tsan_start=$SECONDS
bash "$root/scripts/tsan.sh"
echo "ci-extra: thread sanitizer build and tests took $((SECONDS - tsan_start)) s"
fuzz_start=$SECONDS
bash "$root/scripts/fuzz.sh" "$seconds"
echo "ci-extra: fuzzing took $((SECONDS - fuzz_start)) s; all extra checks $((SECONDS - start)) s"
