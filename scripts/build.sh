#!/usr/bin/env bash
# Configures and builds into a build folder:
#
#   build.sh BUILD_DIR [cmake options...] [--target TARGET]...
#
# Without --target it builds everything the configuration enables.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
options=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
  --target)
    [ $# -ge 2 ] || { echo "build.sh: --target needs a target name" >&2; exit 2; }
    targets+=(--target "$2")
    shift 2
    ;;
  *) options+=("$1"); shift ;;
  esac
done
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
