#!/usr/bin/env bash
# Lists the functions of the project's own code with the highest cognitive complexity, highest
# first, as clang-tidy's readability-function-cognitive-complexity counts it:
#
#   scripts/complexity.sh BUILD [-n COUNT] [FOLDER...]   (default: platform Protocols app watch cli; 10 rows)
#
# BUILD is a build folder configured with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON (it needs no build).
# A row is "complexity  file:line  name".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || {
  echo "usage: $0 BUILD [-n COUNT] [FOLDER...]" >&2
  exit 2
}
build=$(cd "$1" && pwd)
shift
[ -f "$build/compile_commands.json" ] || {
  echo "no $build/compile_commands.json: configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" >&2
  exit 2
}
count=10
if [ "${1:-}" = -n ]; then
  count=$2
  shift 2
fi
[ $# -gt 0 ] || set -- platform Protocols app watch cli
cd "$root"
tidy=$(command -v clang-tidy || command -v clang-tidy-14)
config='{Checks: "-*,readability-function-cognitive-complexity",
  CheckOptions: [{key: readability-function-cognitive-complexity.Threshold, value: 0},
                 {key: readability-function-cognitive-complexity.DescribeBasicIncrements, value: false}]}'
find "$@" -type f -name '*.cpp' | sort |
  xargs -P "$(nproc)" -n 4 "$tidy" -p "$build" --quiet --config="$config" 2>/dev/null |
  sed -nE "s|^$root/([^:]+):([0-9]+):[0-9]+: warning: function '([^']+)' has cognitive complexity of ([0-9]+).*|\4  \1:\2  \3|p" |
  sort -u | sort -k1,1nr -k2,2 | head -n "$count"
