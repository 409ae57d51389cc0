#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs every target for the given time, then prints a summary.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     SECONDS per target, default 60; all targets by default
#
# Each run starts from the seeds and regression inputs in fuzz/corpus/<target>/ (all replayed
# first) and keeps what it finds in build-fuzz/corpus/<target>/. A crash, a leak, undefined
# behaviour, a broken invariant or an exception other than the system's own fails the target;
# its input is saved in build-fuzz/artifacts/<target>/ and the log in build-fuzz/logs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=$root/build-fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DID_BUILD_FUZZ=ON -DID_BUILD_TESTS=OFF -DID_BUILD_APP=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >"$build/build.log" 2>&1 ||
  { tail -40 "$build/build.log"; echo "fuzz: build failed (log: $build/build.log)"; exit 1; }

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -1; }

summary=()
failed=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t/
  log=$build/logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts")
  [ -f "$root/fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  # Options of a target's own (such as a longer input limit), one line.
  if [ -f "$root/fuzz/$t.options" ]; then
    read -ra extra <"$root/fuzz/$t.options"
    args+=("${extra[@]}")
  fi
  seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  echo "fuzz: $t for ${seconds}s"
  if "$build/fuzz/$t" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    result=clean
  else
    result=FAILED
    failed=$((failed + 1))
    grep -E "ERROR|invariant broken|runtime error|uncaught|Test unit written" "$log" | head -5 || true
  fi
  summary+=("$(printf '%-22s %-7s %10s runs %8s exec/s %6s corpus files' "$t" "$result" \
    "$(stat number_of_executed_units "$log")" "$(stat average_exec_per_sec "$log")" \
    "$(find "$corpus" -type f | wc -l)")")
done

echo
echo "fuzz summary (${seconds}s per target, ASan+UBSan; logs in $build/logs):"
printf '  %s\n' "${summary[@]}"
if [ "$failed" -gt 0 ]; then
  echo "fuzz: $failed of ${#targets[@]} targets FAILED; inputs in $build/artifacts/"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
