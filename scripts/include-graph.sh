#!/usr/bin/env bash
# Prints the include graph between the project's folders (platform's rooms, Protocols, app, and
# the folders built on them) and checks it against the map of rooms: exits non-zero, naming each
# offending #include, when a folder includes one that it is not allowed to use, and naming the
# folders when they include each other in a circle.
#
#   scripts/include-graph.sh [FOLDER...]     (default: every source folder of the project)
#
# Each line "from -> to  (n)" says that n #include lines in files of folder `from` name a file of
# folder `to`. An include "..." is looked up beside the including file first, then from the
# repository's root and from Protocols/ and tests/; an include <...> from those three only (a
# system header is found in none of them and left out).
#
# The map (docs/ARCHITECTURE.md): every arrow points down. A room of platform/ uses the rooms its
# library links in platform/CMakeLists.txt and the rooms that those bring with them publicly (a
# room's PRIVATE links stay its own); Protocols/ uses platform/ but for platform/tlsclient, the
# client's set-up over TLS, which stands beside it; watch/ uses Protocols/ and platform/; app/ uses
# Protocols/ and platform/; notify/ uses platform/rtl only; cli/ uses the library, the watch and
# notify only.
# tests/, bench/ and fuzz/ may use every room, app/ and tests/, and no room may include them. A
# folder not on the map is an error: a new room gets its line in allowed_folders below together
# with its line in the CMake lists.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ $# -eq 0 ]; then
  set -- platform Protocols watch notify app cli bench fuzz tests
fi

platform_rooms="platform/sasl platform/client platform/tls platform/net platform/mime"
platform_rooms+=" platform/io platform/core platform/rtl"
# The set-up of a client over TLS stands above the client and the TLS handler, beside Protocols/.
library="Protocols $platform_rooms platform/tlsclient"

# The folders that files of folder $1 may include besides their own; "?" for a folder not on the
# map.
allowed_folders() {
  case "$1" in
  platform/rtl) echo "" ;;
  platform/core) echo "platform/rtl" ;;
  platform/io) echo "platform/core platform/rtl" ;;
  platform/net) echo "platform/io platform/core platform/rtl" ;;
  platform/tls) echo "platform/net platform/io platform/core platform/rtl" ;;
  platform/mime) echo "platform/core platform/rtl" ;;
  platform/client) echo "platform/mime platform/net platform/io platform/core platform/rtl" ;;
  platform/sasl) echo "platform/mime platform/core platform/rtl" ;;
  platform/tlsclient) echo "platform/client platform/tls platform/mime platform/net platform/io platform/core platform/rtl" ;;
  Protocols) echo "$platform_rooms" ;;
  watch) echo "$library" ;;
  app) echo "$library" ;;
  notify) echo "platform/rtl" ;;
  cli) echo "$library watch notify" ;;
  bench | fuzz | tests | tests/*) echo "$library watch notify app tests tests/*" ;;
  *) echo "?" ;;
  esac
}

# Whether folder $2 is one of the words (folder names or patterns such as tests/*) in $1.
in_folders() {
  local folder
  for folder in $1; do
    # shellcheck disable=SC2053 # the words may be patterns
    [[ "$2" == $folder ]] && return 0
  done
  return 1
}

# One line per include across folders: from, to, file:line and the include as written.
include_pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]*)[">]'
includes=$(
  find "$@" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) 2>/dev/null |
    sed 's|^\./||' | sort | while read -r file; do
    dir=$(dirname "$file")
    while IFS= read -r hit; do
      [[ "${hit#*:}" =~ $include_pattern ]] || continue
      kind=${BASH_REMATCH[1]}
      inc=${BASH_REMATCH[2]}
      bases=". Protocols tests"
      close=">"
      if [ "$kind" = '"' ]; then
        bases="$dir $bases"
        close='"'
      fi
      target=""
      for base in $bases; do
        if [ -f "$base/$inc" ]; then
          target=$base/$inc
          case "$target" in
          */../* | */./*) target=$(realpath -m --relative-to=. "$target") ;;
          ./*) target=${target#./} ;;
          esac
          break
        fi
      done
      [ -n "$target" ] || continue
      to=$(dirname "$target")
      [ "$to" = "$dir" ] ||
        printf '%s\t%s\t%s:%s\t%s\n' "$dir" "$to" "$file" "${hit%%:*}" "#include $kind$inc$close"
    done < <(grep -n -E "$include_pattern" "$file" || true)
  done
)
edges=$(echo "$includes" | awk -F'\t' 'NF { print $1, $2 }' | sort | uniq -c |
  awk '{ printf "%s -> %s  (%d)\n", $2, $3, $1 }')

echo "Include graph between folders:"
if [ -z "$edges" ]; then
  echo "  (no includes across folders)"
else
  echo "$edges" | sed 's/^/  /'
fi

status=0
# Every include across folders is an arrow of the map.
off_map=$(
  echo "$includes" | while IFS=$'\t' read -r from to where text; do
    [ -n "$from" ] || continue
    allowed=$(allowed_folders "$from")
    if [ "$allowed" = "?" ]; then
      echo "  $where: $text: the folder $from is not on the map"
    elif ! in_folders "$allowed" "$to"; then
      echo "  $where: $text: $from -> $to is not an arrow of the map ($from may include: ${allowed:-nothing})"
    fi
  done
)
if [ -n "$off_map" ]; then
  echo "INCLUDES AGAINST THE MAP OF ROOMS (docs/ARCHITECTURE.md; its arrows: allowed_folders in" \
    "scripts/include-graph.sh):" >&2
  echo "$off_map" >&2
  status=1
else
  echo "Every include across folders is an arrow of the map."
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
  status=1
fi
exit $status
