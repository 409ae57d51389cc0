#!/usr/bin/env bash
# The Debian packages as a user gets them:
#
#   check.sh WORK_DIR BUILD_DIR
#
# Makes the packages with scripts/package.sh (its Release build kept in WORK_DIR/build, so later
# runs only rebuild what changed; BUILD_DIR's compilers), unpacks each with dpkg-deb -x into
# WORK_DIR/unpacked/PACKAGE and checks it there: the documents Debian asks for, the dependencies
# that dpkg-shlibdeps found, the unpacked inbox-count's --version, the unpacked window started
# offscreen, every unpacked manual page rendered by man -l and checked by groff -man -ww -z, the
# desktop entry and its icon, a program of its own built on the unpacked development package;
# then lintian, which must report no error.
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

packages=(inbox-count inbox-counter-window libinboxcounter-dev)

# Unpacks PACKAGE's .deb into WORK_DIR/unpacked/PACKAGE and checks its documents.
unpack() {
  local name=$1 deb tree=$work/unpacked/$1
  deb=$(ls "$work"/out/"$name"_*.deb)
  mkdir -p "$tree"
  dpkg-deb -x "$deb" "$tree"
  for file in copyright changelog.Debian.gz; do
    [ -f "$tree/usr/share/doc/$name/$file" ] || fail "$name has no usr/share/doc/$name/$file"
  done
}

# PACKAGE's Depends must name each of the LIBRARY packages (dpkg-shlibdeps finds them).
check_depends() {
  local name=$1 depends library
  depends=$(dpkg-deb -f "$work"/out/"$name"_*.deb Depends)
  for library in "${@:2}"; do
    [[ ", $depends" == *", $library "* ]] || fail "$name does not depend on $library: $depends"
  done
}

# The unpacked window starts offscreen and is still up a moment later: it found its libraries
# and its Qt platform. It is stopped then.
check_window() {
  local tree=$work/unpacked/inbox-counter-window pid status=0
  QT_QPA_PLATFORM=offscreen "$tree/usr/bin/Inbox" >"$work/window.log" 2>&1 &
  pid=$!
  sleep 2
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || status=$?
    fail "the unpacked Inbox ended at once (status $status): $(cat "$work/window.log")"
  fi
  if [ "$pid" -gt 0 ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  local entry=$tree/usr/share/applications/inbox-counter.desktop icon
  [ -f "$entry" ] || fail "the window's package has no desktop entry"
  grep -qx 'Exec=Inbox' "$entry" || fail "the desktop entry does not start Inbox"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -f "$tree/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "the desktop entry's icon $icon is not in the package"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate found faults in the desktop entry"
  fi
}

# Every manual page of the unpacked trees renders with man -l, and groff finds nothing to warn
# about in it.
check_man_pages() {
  local page warnings shown=0
  while IFS= read -r -d '' page; do
    [[ $page == *.gz ]] || fail "manual page not compressed: $page"
    [ -n "$(MANWIDTH=80 man -l "$page" 2>/dev/null)" ] || fail "man -l shows nothing of $page"
    warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1) || fail "groff failed on $page: $warnings"
    [ -z "$warnings" ] || fail "groff -man -ww -z warns about $page: $warnings"
    shown=$((shown + 1))
  done < <(find "$work/unpacked" -path '*/usr/share/man/*' \( -type f -o -type l \) -print0)
  echo "check.sh: $shown manual pages render without a warning"
}

missing=""
for tool in dpkg-deb dpkg-shlibdeps lintian man groff; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  case "${CI:-}" in
  true | 1 | yes) fail "cannot make and check the packages without:$missing" ;;
  esac
  echo "[  SKIPPED ] the packages: not installed:$missing (scripts/setup.sh installs them)"
  exit 77
fi
mkdir -p "$work"
rm -rf "$work/unpacked"
bash "$root/scripts/package.sh" "$work/out" "$work/build" \
  -DCMAKE_C_COMPILER="$(cache_value CMAKE_C_COMPILER)" \
  -DCMAKE_CXX_COMPILER="$(cache_value CMAKE_CXX_COMPILER)" >"$work/package.log" ||
  fail "scripts/package.sh failed"
for name in "${packages[@]}"; do
  unpack "$name"
done
check_depends inbox-count libc6 libssl3 libsystemd0
check_depends inbox-counter-window libc6 libssl3 libqt6widgets6

version=$(sed -n 's/^#define INBOXCOUNTER_VERSION "\(.*\)"/\1/p' "$build/generated/IdVersion.h")
# Each package's version is the project's with the Debian revision of packaging/changelog's
# newest entry, which must be for this version.
newest=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$root/packaging/changelog")
[[ $newest == "$version"-* ]] ||
  fail "packaging/changelog's newest entry is for $newest, not for the project's version $version"
for name in "${packages[@]}"; do
  packed=$(dpkg-deb -f "$work"/out/"$name"_*.deb Version)
  [ "$packed" = "$newest" ] || fail "$name has the version $packed, not $newest"
done
said=$("$work/unpacked/inbox-count/usr/bin/inbox-count" --version) ||
  fail "the unpacked inbox-count --version failed: $said"
[[ $said == "inbox-count $version ("* ]] ||
  fail "the unpacked inbox-count --version says '$said', not its version $version"
check_window
check_man_pages

# The consumer program of tests/consumer builds against the unpacked development package alone
# (its CMake package found under the unpacked usr/), and starts.
check_dev_package() {
  local prefix=$work/unpacked/libinboxcounter-dev/usr dir=$work/consumer said
  rm -rf "$dir"
  cmake -S "$root/tests/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF -DINBOXCOUNTER_WANTED="$version" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$(cache_value CMAKE_CXX_COMPILER)" \
    >"$work/consumer.log" 2>&1 ||
    fail "the consumer does not configure: $(tail -20 "$work/consumer.log")"
  grep -q "InboxCounter_DIR:PATH=$prefix/" "$dir/CMakeCache.txt" ||
    fail "the consumer found another InboxCounter than the unpacked one"
  cmake --build "$dir" >>"$work/consumer.log" 2>&1 ||
    fail "the consumer does not build: $(tail -30 "$work/consumer.log")"
  said=$("$dir/consumer_count" --version) || fail "the consumer does not start: $said"
  [ "$said" = "$version" ] || fail "the consumer built on the package says '$said', not $version"
}
check_dev_package

# lintian's status is 1 when it reports an error (E: lines), and another one when it could not
# look; as root it only warns that it would rather not run.
status=0
lintian --fail-on error "$work"/out/*.deb >"$work/lintian.log" 2>&1 || status=$?
case $status in
0) ;;
1) fail "lintian reports errors: $(grep '^E: ' "$work/lintian.log")" ;;
*) fail "lintian could not check the packages (status $status): $(cat "$work/lintian.log")" ;;
esac
echo "check.sh: lintian reports no error ($(grep -c '^W: ' "$work/lintian.log" || true) warnings," \
  "in $work/lintian.log)"
ls -l "$work"/out/*.deb
