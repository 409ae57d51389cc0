#!/usr/bin/env bash
# cmake --install as a user meets it:
#
#   check.sh WORK_DIR BUILD_DIR
#
# First a build folder configured as scripts/run.sh configures build/ (the window and inbox-count,
# no tests), with nothing built in it yet: cmake --install must stop before copying anything,
# naming the programs not built and the command that builds them. Then BUILD_DIR, the build that
# runs this test and has built everything, installs into a prefix of its own, and the installed
# inbox-count starts. BUILD_DIR's compiler and build type are used; nothing is compiled.
set -euo pipefail
work=$1
build=$2
root=$(cd "$(dirname "$0")/../.." && pwd)

fail() {
  echo "check.sh: $*" >&2
  exit 1
}

# BUILD_DIR's cache entry NAME.
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

rm -rf "$work"
mkdir -p "$work"
app=$(cache_value ID_BUILD_APP)
cmake -S "$root" -B "$work/unbuilt" -DCMAKE_BUILD_TYPE="$(cache_value CMAKE_BUILD_TYPE)" \
  -DCMAKE_C_COMPILER="$(cache_value CMAKE_C_COMPILER)" \
  -DCMAKE_CXX_COMPILER="$(cache_value CMAKE_CXX_COMPILER)" \
  -DID_BUILD_APP="$app" -DID_BUILD_TESTS=OFF -DID_BUILD_BENCH=OFF -DID_BUILD_FUZZ=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure failed"; }

if cmake --install "$work/unbuilt" --prefix "$work/unbuilt-prefix" >"$work/unbuilt.log" 2>&1; then
  fail "cmake --install of a build folder with nothing built succeeded"
fi
said=$(tr -s ' \n' ' ' <"$work/unbuilt.log")
for expected in "Not built yet, so nothing was installed:" "$work/unbuilt/cli/inbox-count" \
  "Build everything the configuration installs first: cmake --build $work/unbuilt"; do
  [[ $said == *"$expected"* ]] || { cat "$work/unbuilt.log" >&2; fail "no \"$expected\""; }
done
if [[ $app == ON && $said != *"$work/unbuilt/app/Inbox"* ]]; then
  cat "$work/unbuilt.log" >&2
  fail "the window not named"
fi
[ ! -e "$work/unbuilt-prefix" ] || fail "files were installed from a build folder not built"

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install $build failed"; }
"$work/prefix/bin/inbox-count" --version >"$work/version.log" 2>&1 ||
  { cat "$work/version.log" >&2; fail "the installed inbox-count does not start"; }
[[ $app != ON || -x "$work/prefix/bin/Inbox" ]] || fail "the window was not installed"
echo "check.sh: install checked"
