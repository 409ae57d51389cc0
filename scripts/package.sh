#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh package) and makes the Debian packages inbox-count,
# inbox-counter-window and libinboxcounter-dev:
#
#   package.sh [OUT_DIR [BUILD_DIR [CMAKE_OPTION...]]]
#
# Configures a Release build of the libraries (static), the window and inbox-count, installed
# under /usr, in BUILD_DIR (default build-package/, kept, so a later run only rebuilds what
# changed), builds it, packs it with cpack -G DEB and puts the .deb files into OUT_DIR (default
# packages/), removing the ones of an earlier run. CMAKE_OPTIONs go to the configure step (a
# compiler, say). Prints the packages' paths, one a line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/packages}
build=${2:-$root/build-package}
shift $(($# < 2 ? $# : 2))

fail() {
  echo "package: $*" >&2
  exit 1
}

bash "$root/scripts/setup.sh" package >&2
log=$build/package-logs
mkdir -p "$log"
# Debian's hardening flags (fortified functions, stack protector, read-only relocations bound
# at start-up), as dpkg-buildflags gives them, with the build type's own optimisation.
flags() {
  (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1") | tr ' ' '\n' |
    grep -Ev '^(-g|-O[0-9s]?)$' | tr '\n' ' '
}
compile_flags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_SHARED_LIBS=OFF -DID_BUILD_APP=ON -DID_BUILD_CLI=ON \
  -DID_INSTALL=ON -DID_BUILD_TESTS=OFF -DID_BUILD_BENCH=OFF -DID_BUILD_FUZZ=OFF \
  -DID_BUILD_DOCS=OFF -DID_SANITIZE=OFF -DCMAKE_C_FLAGS="$compile_flags" \
  -DID_ZSH_COMPLETION_DIR=share/zsh/vendor-completions \
  -DCMAKE_CXX_FLAGS="$compile_flags" -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" "$@" \
  >"$log/configure.log" 2>&1 ||
  fail "configuring $build failed: $(tail -20 "$log/configure.log")"
cmake --build "$build" -j "$(nproc)" >"$log/build.log" 2>&1 ||
  fail "building $build failed: $(tail -30 "$log/build.log")"
rm -rf "$build/_CPack_Packages"
(cd "$build" && cpack -G DEB) >"$log/cpack.log" 2>&1 ||
  fail "cpack -G DEB failed: $(tail -30 "$log/cpack.log")"
mkdir -p "$out"
rm -f "$out"/inbox-count_*.deb "$out"/inbox-counter-window_*.deb "$out"/libinboxcounter-dev_*.deb
for name in inbox-count inbox-counter-window libinboxcounter-dev; do
  made=("$build"/"$name"_*.deb)
  [ -f "${made[0]}" ] || fail "cpack made no package $name (see $log/cpack.log)"
  mv "${made[@]}" "$out/"
done
ls -1 "$out"/inbox-count_*.deb "$out"/inbox-counter-window_*.deb "$out"/libinboxcounter-dev_*.deb
