#!/usr/bin/env bash
# Lists the longest function definitions of the project's own code, longest first:
#
#   scripts/function-sizes.sh [-n COUNT] [FOLDER...]   (default: platform Protocols app watch cli bench; 10 rows)
#
# A row is "lines  file:first-last  name"; lines counts from the line that starts the definition
# to its closing brace, both included (Universal Ctags finds the definitions and their ends).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
count=10
if [ "${1:-}" = -n ]; then
  count=$2
  shift 2
fi
[ $# -gt 0 ] || set -- platform Protocols app watch cli bench
find "$@" -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
  ctags -L - -f - --languages=C++ --kinds-C++=f --fields=+ne --output-format=u-ctags |
  awk -F'\t' '{
    line = ""; end = ""
    for (i = 4; i <= NF; ++i) {
      if ($i ~ /^line:/) line = substr($i, 6)
      if ($i ~ /^end:/) end = substr($i, 5)
    }
    if (line != "" && end != "") printf "%5d  %s:%d-%d  %s\n", end - line + 1, $2, line, end, $1
  }' | sort -k1,1nr -k2,2 | head -n "$count"
