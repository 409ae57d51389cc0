#!/usr/bin/env bash
# Installs the library into a prefix of its own, builds the consumer program against the installed
# tree twice (with CMake's find_package, and with nothing but pkg-config), and counts a mailbox of
# a private Dovecot with both builds.
#
#   check.sh static|shared WORK_DIR BUILD_DIR
#
# static installs the libraries of BUILD_DIR, the build that runs this test. shared configures the
# library alone with BUILD_SHARED_LIBS=ON in WORK_DIR/library (kept, so later runs only rebuild
# what changed) and installs that. BUILD_DIR's compiler, build type and sanitizer setting are used
# for every build. The count needs Dovecot and a private network (root, or an unprivileged user
# namespace): without them the builds are still checked, then the test reports as skipped
# (exit 77), or fails when CI is "true".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

fail() {
  echo "check.sh: $*" >&2
  exit 1
}

# BUILD_DIR's cache entry NAME.
cache_value() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# Builds and installs the library as KIND into PREFIX.
install_library() {
  local kind=$1 prefix=$2 library_build=$build
  if [ "$kind" = shared ]; then
    library_build=$work/library
    cmake -S "$root" -B "$library_build" -DBUILD_SHARED_LIBS=ON -DID_BUILD_TESTS=OFF \
      -DID_BUILD_APP=OFF -DID_BUILD_CLI=OFF -DID_INSTALL=ON -DID_SANITIZE="$sanitize" \
      -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      >"$work/library-configure.log" || fail "configuring the shared library failed: $work/library-configure.log"
    cmake --build "$library_build" -j 4 >"$work/library-build.log" 2>&1 ||
      fail "building the shared library failed: $(tail -20 "$work/library-build.log")"
  fi
  rm -rf "$prefix"
  cmake --install "$library_build" --prefix "$prefix" >/dev/null
}

# The installed tree: headers in the source layout, the package files, the libraries.
check_layout() {
  local kind=$1 prefix=$2 file
  for file in include/inboxcounter/Protocols/IdIMAP4.h include/inboxcounter/platform/rtl/IdString.h \
    include/inboxcounter/platform/tls/IdSSLOpenSSL.h include/inboxcounter/IdVersion.h \
    "$libdir/cmake/InboxCounter/InboxCounterConfig.cmake" \
    "$libdir/cmake/InboxCounter/InboxCounterConfigVersion.cmake" \
    "$libdir/cmake/InboxCounter/InboxCounterTargets.cmake" "$libdir/pkgconfig/inboxcounter-imap4.pc"; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
  done
  local room soname
  for room in rtl core io net tls mime client sasl imap4; do
    if [ "$kind" = static ]; then
      [ -f "$prefix/$libdir/libinboxcounter_$room.a" ] || fail "not installed: libinboxcounter_$room.a"
    else
      soname=$(readelf -d "$prefix/$libdir/libinboxcounter_$room.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
      [ "$soname" = "libinboxcounter_$room.so.$soversion" ] ||
        fail "libinboxcounter_$room.so has the SONAME '$soname', not libinboxcounter_$room.so.$soversion"
      [ -f "$prefix/$libdir/$soname" ] || fail "not installed: $soname"
    fi
  done
  # Every installed header finds the headers it includes in the installed tree.
  (cd "$prefix/include/inboxcounter" && find . -name '*.h' | sort | sed 's|^\./|#include <|; s|$|>|') \
    >"$work/all-headers.cpp"
  "$cxx" -std=c++20 -fsyntax-only -x c++ "$work/all-headers.cpp" -I"$prefix/include/inboxcounter" ||
    fail "the installed headers do not compile together from the installed tree"
}

# Builds the consumer with find_package into WORK_DIR/cmake-consumer.
build_with_cmake() {
  local prefix=$1 dir=$work/cmake-consumer
  rm -rf "$dir"
  cmake -S "$here" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DINBOXCOUNTER_WANTED="$version" \
    -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$san_flags" -DCMAKE_EXE_LINKER_FLAGS="$san_flags" >"$work/cmake-consumer.log" ||
    fail "configuring the consumer failed: $(cat "$work/cmake-consumer.log")"
  cmake --build "$dir" >>"$work/cmake-consumer.log" 2>&1 ||
    fail "building the consumer failed: $(tail -30 "$work/cmake-consumer.log")"
}

# Builds the consumer with the compiler and pkg-config alone into WORK_DIR/pc-consumer; a shared
# build gets a run path to the prefix, as CMake gives its own build.
build_with_pkg_config() {
  local kind=$1 prefix=$2 dir=$work/pc-consumer flags run_path=""
  rm -rf "$dir"
  mkdir -p "$dir"
  flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs inboxcounter-imap4)
  [ "$kind" = static ] || run_path="-Wl,-rpath,$prefix/$libdir"
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" -std=c++20 $san_flags -o "$dir/consumer_count" "$here/main.cpp" $flags $run_path ||
    fail "building with pkg-config --cflags --libs inboxcounter-imap4 ($flags) failed"
}

# Whether the program links the shared libraries (shared) or none of them (static).
check_linkage() {
  local kind=$1 program=$2 needed
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libinboxcounter_[a-z0-9]*\.so[^]]*\)\]/\1/p')
  if [ "$kind" = static ]; then
    [ -z "$needed" ] || fail "$program needs shared libraries of the library: $needed"
  else
    grep -qx "libinboxcounter_imap4.so.$soversion" <<<"$needed" ||
      fail "$program does not need libinboxcounter_imap4.so.$soversion (needs: $needed)"
  fi
}

# Inside a private network namespace: starts Dovecot and counts with each program given.
serve_and_count() {
  local program out status
  server_dir=$(mktemp -d /tmp/idimap-consumer.XXXXXX)
  trap 'bash "$root/scripts/dovecot.sh" stop "$server_dir" --clean >/dev/null 2>&1 || rm -rf "$server_dir"' EXIT
  bash "$root/scripts/dovecot.sh" start "$server_dir" --user alice:secret >/dev/null
  bash "$root/scripts/dovecot.sh" add-messages "$server_dir" alice 3
  export SSL_CERT_FILE=$server_dir/ca.pem
  for program in "$@"; do
    out=$("$program" localhost 993 alice <<<"secret") || fail "$program failed to count: $out"
    [ "$out" = 3 ] || fail "$program counted '$out', not 3"
    status=0
    out=$("$program" localhost 993 alice <<<"wrong" 2>&1) || status=$?
    [ $status -eq 1 ] || fail "$program with a wrong password exited with $status: $out"
    [[ "$out" == *AUTHENTICATIONFAILED* ]] || fail "$program with a wrong password said: $out"
  done
}

if [ "${1:-}" = --serve-and-count ]; then
  shift
  serve_and_count "$@"
  exit 0
fi

[ $# -eq 3 ] || fail "usage: check.sh static|shared WORK_DIR BUILD_DIR"
kind=$1
work=$2
build=$(cd "$3" && pwd)
[ "$kind" = static ] || [ "$kind" = shared ] || fail "unknown kind: $kind"
mkdir -p "$work"
work=$(cd "$work" && pwd)

cxx=$(cache_value "$build" CMAKE_CXX_COMPILER)
cc=$(cache_value "$build" CMAKE_C_COMPILER)
build_type=$(cache_value "$build" CMAKE_BUILD_TYPE)
sanitize=$(cache_value "$build" ID_SANITIZE)
libdir=$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
version=$(sed -n 's/^#define INBOXCOUNTER_VERSION "\(.*\)"/\1/p' "$build/generated/IdVersion.h")
[ -n "$version" ] || fail "no version in $build/generated/IdVersion.h"
major=${version%%.*}
minor=${version#*.}
minor=${minor%%.*}
if [ "$major" = 0 ]; then soversion=$major.$minor; else soversion=$major; fi
san_flags=""
case "$sanitize" in ON | on | TRUE | true | 1) san_flags="-fsanitize=address,undefined" ;; esac

prefix=$work/prefix
install_library "$kind" "$prefix"
check_layout "$kind" "$prefix"
build_with_cmake "$prefix"
build_with_pkg_config "$kind" "$prefix"
programs=("$work/cmake-consumer/consumer_count" "$work/pc-consumer/consumer_count")
for program in "${programs[@]}"; do
  check_linkage "$kind" "$program"
  [ "$("$program" --version)" = "$version" ] ||
    fail "$program --version does not print $version"
done
echo "check.sh: $kind: installed, built with CMake and with pkg-config"

reason=""
"$root/scripts/in-netns.sh" true 2>/dev/null ||
  reason="no private network here (this system lets no unprivileged user make a user namespace; run as root)"
command -v dovecot >/dev/null || [ -x /usr/sbin/dovecot ] || reason="dovecot is not installed"
if [ -n "$reason" ]; then
  case "${CI:-}" in true | 1 | yes) fail "cannot count against Dovecot: $reason" ;; esac
  echo "[  SKIPPED ] counting against Dovecot: $reason"
  exit 77
fi
"$root/scripts/in-netns.sh" bash "$0" --serve-and-count "${programs[@]}"
echo "check.sh: $kind: both builds counted the mailbox"
