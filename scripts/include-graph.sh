#!/usr/bin/env bash
# Prints the include graph between the project's folders (platform's rooms, Protocols, app, and
# the folders built on them) and exits non-zero when the folders include each other in a circle.
#
#   scripts/include-graph.sh [FOLDER...]     (default: every source folder of the project)
#
# Each line "from -> to  (n)" says that n #include "..." lines in files of folder `from` name a
# file of folder `to`. A quoted include is looked up beside the including file first, then from
# the repository's root and from Protocols/ (the include directories the build sets).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ $# -eq 0 ]; then
  set -- platform Protocols app examples bench fuzz tests
fi

edges=$(
  find "$@" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) 2>/dev/null |
    sort | while read -r file; do
      dir=$(dirname "$file")
      sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
        while read -r inc; do
          target=""
          for base in "$dir" . Protocols tests; do
            if [ -f "$base/$inc" ]; then
              target=$(realpath -m --relative-to=. "$base/$inc")
              break
            fi
          done
          [ -n "$target" ] || continue
          to=$(dirname "$target")
          [ "$to" = "$dir" ] || echo "$dir $to"
        done
    done | sort | uniq -c | awk '{ printf "%s -> %s  (%d)\n", $2, $3, $1 }'
)

echo "Include graph between folders:"
if [ -z "$edges" ]; then
  echo "  (no includes across folders)"
else
  echo "$edges" | sed 's/^/  /'
fi

# tsort names a loop on its standard error and fails when the graph has one.
loops=$(mktemp)
trap 'rm -f "$loops"' EXIT
if order=$(echo "$edges" | awk 'NF { print $1, $3 }' | tsort 2>"$loops"); then
  echo "No circle. Folders from the top down:"
  echo "$order" | sed 's/^/  /'
else
  echo "CIRCLE between folders (tsort lists the folders of a loop):" >&2
  sed -e 's/^tsort: -: //' -e 's/^tsort: /  /' "$loops" >&2
  exit 1
fi
