#!/usr/bin/env bash
# Installs the library into a prefix of its own, builds the consumer program against the installed
# tree twice (with CMake's find_package, and with nothing but pkg-config), and counts a mailbox of
# a private Dovecot with both builds; and checks the installed programs of a shared install.
#
#   check.sh static WORK_DIR BUILD_DIR
#   check.sh shared-install WORK_DIR BUILD_DIR
#   check.sh shared WORK_DIR BUILD_DIR
#   check.sh programs WORK_DIR BUILD_DIR SHARED_PREFIX
#
# static installs BUILD_DIR, the build that runs this test, into WORK_DIR/prefix and builds the
# consumer against it. shared-install configures the whole product (the libraries, the window and
# inbox-count; no tests) with BUILD_SHARED_LIBS=ON in WORK_DIR/library (kept, so later runs
# only rebuild what changed) and installs it into WORK_DIR/prefix; shared then builds the consumer
# against that prefix. programs copies SHARED_PREFIX, such a shared install, elsewhere (a moved
# prefix) and checks that the installed window finds every library it needs inside the copy, and
# that the installed inbox-count starts from there and counts. BUILD_DIR's compiler, build
# type and sanitizer setting are used for every build. The count needs Dovecot and a private
# network (root, or an unprivileged user namespace): without them the builds are still checked,
# then the test reports as skipped (exit 77), or fails when CI is "true".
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

# Installs BUILD_DIR into PREFIX.
install_static() {
  rm -rf "$1"
  cmake --install "$build" --prefix "$1" >/dev/null
}

# Configures, builds and installs the shared product into WORK_DIR/library and PREFIX.
install_shared() {
  local prefix=$1 library_build=$work/library
  cmake -S "$root" -B "$library_build" -DBUILD_SHARED_LIBS=ON -DID_BUILD_TESTS=OFF \
    -DID_BUILD_APP=ON -DID_BUILD_CLI=ON -DID_INSTALL=ON -DID_SANITIZE="$sanitize" \
    -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    >"$work/library-configure.log" || fail "configuring the shared build failed: $work/library-configure.log"
  cmake --build "$library_build" -j 4 >"$work/library-build.log" 2>&1 ||
    fail "building the shared build failed: $(tail -20 "$work/library-build.log")"
  rm -rf "$prefix"
  cmake --install "$library_build" --prefix "$prefix" >/dev/null
}

# The installed tree: headers in the source layout, the package files, the libraries.
check_layout() {
  local kind=$1 prefix=$2 file
  for file in include/inboxcounter/Protocols/IdIMAP4.h include/inboxcounter/platform/rtl/IdString.h \
    include/inboxcounter/platform/tls/IdSSLOpenSSL.h include/inboxcounter/platform/tls/IdTLSIOHandler.h \
    include/inboxcounter/platform/tls/IdTLSOptions.h include/inboxcounter/IdVersion.h \
    "$libdir/cmake/InboxCounter/InboxCounterConfig.cmake" \
    "$libdir/cmake/InboxCounter/InboxCounterConfigVersion.cmake" \
    "$libdir/cmake/InboxCounter/InboxCounterTargets.cmake" "$libdir/pkgconfig/inboxcounter-imap4.pc"; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
  done
  local room soname
  for room in rtl core io net tls tls_openssl mime client sasl imap4; do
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
# build gets a run path to the module's libdir, as CMake gives its own build (the README's way).
build_with_pkg_config() {
  local kind=$1 prefix=$2 dir=$work/pc-consumer flags run_path=""
  rm -rf "$dir"
  mkdir -p "$dir"
  local -x PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
  flags=$(pkg-config --cflags --libs inboxcounter-imap4)
  [ "$kind" = static ] || run_path="-Wl,-rpath,$(pkg-config --variable=libdir inboxcounter-imap4)"
  # shellcheck disable=SC2086 # the flags are words
  "$cxx" -std=c++20 $san_flags -o "$dir/consumer_count" "$here/main.cpp" $flags $run_path ||
    fail "building with pkg-config --cflags --libs inboxcounter-imap4 ($flags) failed"
}

# Whether the program links the shared libraries (shared) or none of them (static). A shared
# program needs the libraries named after it (default: the client and the OpenSSL handler, as a
# consumer links them).
check_linkage() {
  local kind=$1 program=$2 needed
  local libraries=("${@:3}")
  [ ${#libraries[@]} -gt 0 ] || libraries=(imap4 tls_openssl)
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libinboxcounter_[a-z0-9_]*\.so[^]]*\)\]/\1/p')
  if [ "$kind" = static ]; then
    [ -z "$needed" ] || fail "$program needs shared libraries of the library: $needed"
  else
    local library
    for library in "${libraries[@]}"; do
      grep -qx "libinboxcounter_$library.so.$soversion" <<<"$needed" ||
        fail "$program does not need libinboxcounter_$library.so.$soversion (needs: $needed)"
    done
  fi
}

# The installed programs of a shared install, copied to WORK_DIR/moved/prefix as a user moves a
# prefix: each needs the shared libraries and finds every library it needs, all of the project's
# inside the copy, with no LD_LIBRARY_PATH; ldd -r also resolves every symbol.
check_installed_programs() {
  local installed=$1 moved=$work/moved/prefix program libraries missing outside
  [ -d "$installed/bin" ] || fail "no installed programs in $installed (run check.sh shared-install first)"
  rm -rf "$work/moved"
  mkdir -p "$work/moved"
  cp -a "$installed" "$moved"
  moved=$(cd "$moved" && pwd -P)
  for program in Inbox inbox-count; do
    [ -x "$moved/bin/$program" ] || fail "not installed: bin/$program"
    # The programs reach their server through the set-up of a client over TLS, which links the
    # OpenSSL handler.
    check_linkage shared "$moved/bin/$program" imap4 tlsclient
    libraries=$(ldd -r "$moved/bin/$program" 2>&1) || fail "ldd -r bin/$program failed: $libraries"
    missing=$(grep -E 'not found|undefined symbol' <<<"$libraries" || true)
    [ -z "$missing" ] || fail "the installed bin/$program does not start: $missing"
    outside=$(sed -n 's/^[[:space:]]*\(libinboxcounter_[^ ]*\) => \([^ ]*\).*/\1 \2/p' <<<"$libraries" |
      while read -r name path; do
        case "$(realpath "$path")" in "$moved"/*) ;; *) echo "$name from $path" ;; esac
      done)
    [ -z "$outside" ] || fail "the installed bin/$program takes libraries from outside its prefix: $outside"
  done
  [[ "$("$moved/bin/inbox-count" --version)" == "inbox-count $version ("* ]] ||
    fail "the installed bin/inbox-count --version does not print its version $version"
}

# Inside a private network namespace: starts Dovecot and counts with each program given. A wrong
# password must end each with REFUSED_STATUS and the server's refusal.
serve_and_count() {
  local refused_status=$1 program out status
  shift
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
    [ $status -eq "$refused_status" ] || fail "$program with a wrong password exited with $status: $out"
    [[ "$out" == *AUTHENTICATIONFAILED* ]] || fail "$program with a wrong password said: $out"
  done
}

if [ "${1:-}" = --serve-and-count ]; then
  shift
  serve_and_count "$@"
  exit 0
fi

usage="usage: check.sh static|shared-install|shared WORK_DIR BUILD_DIR, or check.sh programs WORK_DIR BUILD_DIR SHARED_PREFIX"
[ $# -ge 3 ] || fail "$usage"
kind=$1
work=$2
build=$(cd "$3" && pwd)
case "$kind" in
static | shared-install | shared) [ $# -eq 3 ] || fail "$usage" ;;
programs) [ $# -eq 4 ] || fail "$usage" ;;
*) fail "unknown kind: $kind" ;;
esac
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
case "$kind" in
shared-install)
  install_shared "$prefix"
  echo "check.sh: shared: the libraries, the window and inbox-count installed into $prefix"
  exit 0
  ;;
static)
  # A shared build installs shared libraries only: its install is what shared-install and shared
  # check, from a build of their own.
  case "$(cache_value "$build" BUILD_SHARED_LIBS)" in
  ON | on | TRUE | true | 1)
    echo "[  SKIPPED ] static: $build is a shared build (BUILD_SHARED_LIBS=ON)"
    exit 77
    ;;
  esac
  install_static "$prefix"
  ;;
shared)
  [ -d "$prefix/$libdir" ] || fail "no shared install in $prefix (run check.sh shared-install first)"
  ;;
programs)
  unset LD_LIBRARY_PATH
  check_installed_programs "$(cd "$4" && pwd)"
  programs=("$work/moved/prefix/bin/inbox-count")
  refused_status=4  # inbox-count's status for a refused login
  echo "check.sh: programs: the installed window and inbox-count find their libraries in a moved prefix"
  ;;
esac
if [ "$kind" != programs ]; then
  check_layout "$kind" "$prefix"
  build_with_cmake "$prefix"
  build_with_pkg_config "$kind" "$prefix"
  programs=("$work/cmake-consumer/consumer_count" "$work/pc-consumer/consumer_count")
  refused_status=1
  for program in "${programs[@]}"; do
    check_linkage "$kind" "$program"
    [ "$("$program" --version)" = "$version" ] ||
      fail "$program --version does not print $version"
  done
  echo "check.sh: $kind: installed, built with CMake and with pkg-config"
fi

reason=""
"$root/scripts/in-netns.sh" true 2>/dev/null ||
  reason="no private network here (this system lets no unprivileged user make a user namespace; run as root)"
command -v dovecot >/dev/null || [ -x /usr/sbin/dovecot ] || reason="dovecot is not installed"
if [ -n "$reason" ]; then
  case "${CI:-}" in true | 1 | yes) fail "cannot count against Dovecot: $reason" ;; esac
  echo "[  SKIPPED ] counting against Dovecot: $reason"
  exit 77
fi
"$root/scripts/in-netns.sh" bash "$0" --serve-and-count "$refused_status" "${programs[@]}"
if [ "$kind" = programs ]; then
  echo "check.sh: programs: the installed inbox-count counted the mailbox"
else
  echo "check.sh: $kind: both builds counted the mailbox"
fi
