#!/usr/bin/env bash
# How far a header reaches, from a configured build folder that has been built:
#
#   scripts/header-reach.sh BUILD HEADER...
#
# For each header (a path from the project root) it prints two figures:
#   pulls    the project headers a translation unit that includes only it reads, itself left out
#            (the compiler's own dependency list, with the build's include folders);
#   reached  the build's object files whose dependency files name it, of all its object files;
#            a change to the header recompiles those (the one-header compile checks left out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || {
  echo "usage: $0 BUILD HEADER..." >&2
  exit 2
}
build=$(cd "$1" && pwd)
shift
cd "$root"
cxx=${CXX:-g++}
mapfile -t depfiles < <(find "$build" -name '*.o.d' -not -path '*/_deps/*' -not -path '*_headers_alone*' | sort)
[ ${#depfiles[@]} -gt 0 ] || {
  echo "no dependency files under $build: build it first" >&2
  exit 2
}
for header in "$@"; do
  pulled=$(echo "#include \"$root/$header\"" |
    "$cxx" -std=c++20 -I"$root" -I"$root/Protocols" -I"$build/platform/rtl" -I"$build" \
      -x c++ -fsyntax-only -MM -MF - - 2>/dev/null |
    tr ' \\' '\n\n' | grep -E '\.h$' | grep -v '^/usr' |
    xargs -r realpath -m --relative-to="$root" |
    { grep -v -e '^\.\./' -e "^$header\$" || true; } | sort -u | wc -l)
  name=$(basename "$header")
  reached=0
  for d in "${depfiles[@]}"; do
    if tr ' \\' '\n\n' <"$d" | grep -v -e '^$' -e ':$' | xargs realpath -m |
      grep -Fx "$root/$header" >/dev/null; then
      reached=$((reached + 1))
    fi
  done
  printf '%-40s pulls %3d project headers; reached by %3d of %d objects\n' \
    "$header" "$pulled" "$reached" "${#depfiles[@]}"
done
