#!/usr/bin/env bash
# Installs what this project needs on a Debian 12 machine that has only the C++ toolchain.
#
#   scripts/setup.sh window     what building and opening the window needs (scripts/run.sh)
#   scripts/setup.sh package    that and what making the Debian packages needs (scripts/package.sh)
#   scripts/setup.sh [all]      that and everything else: tests, private mail server, hardening
#                               checks, benchmarks (scripts/test.sh, scripts/demo.sh)
#
# Idempotent: packages already present are left alone, and when all are there nothing else
# happens (no sudo, no network). Otherwise 'apt-get update' runs once, then one 'apt-get install'
# of the missing ones, through sudo when not run as root. Installing Dovecot does not start the
# machine's own mail service: the tests start private instances of their own.
set -euo pipefail

# The window and inbox-count: build tools, OpenSSL, Qt Widgets, the system's trusted roots, the
# window's font, sd-bus for inbox-count's desktop notifications, toml++ for its accounts file
# and scdoc for its man pages.
window_packages=(
  cmake g++ make
  libssl-dev ca-certificates
  qt6-base-dev libgl-dev
  fonts-wine
  libsystemd-dev
  scdoc
  libtomlplusplus-dev
)
# The Debian packages (scripts/package.sh): dpkg-shlibdeps finds their dependencies.
package_packages=(dpkg-dev)
# The rest, one line per use.
other_packages=(
  libgtest-dev                   # the tests
  pkg-config                     # the consumer tests' build of the installed library without CMake
  dovecot-imapd openssl nftables # the private mail server, its test certificates, dropped packets
  iproute2 util-linux            # ss, ip, unshare, setpriv: the server scripts and namespaces
  python3                        # the fixture's own IMAP peer; the peers benchmark
  dbus-daemon                    # the notification tests' private session bus
  clang libclang-rt-14-dev       # sanitizer build and fuzz targets (scripts/ci-extra.sh)
  libbenchmark-dev valgrind curl # benchmarks (bench/)
  doxygen                        # the API reference (the docs target and its test)
  lintian                        # the packages' check (tests/package/check.sh)
  man-db groff-base              # the man pages shown and checked (man -l, groff -ww)
  desktop-file-utils             # the window's desktop entry validated
  zsh fish                       # each shell's completion of inbox-count in its own shell
)

case "${1:-all}" in
window) packages=("${window_packages[@]}") ;;
package) packages=("${window_packages[@]}" "${package_packages[@]}") ;;
all) packages=("${window_packages[@]}" "${package_packages[@]}" "${other_packages[@]}") ;;
*)
  echo "usage: setup.sh [window|package|all]" >&2
  exit 2
  ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || {
    echo "setup: missing ${missing[*]}; installing them needs root, and sudo is not installed" >&2
    exit 1
  }
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}${sudo:+ (through sudo)}"
# A policy-rc.d that refuses keeps package installs from starting any service, the machine-wide
# Dovecot among them; ours is removed again afterwards.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo[@]}" chmod 755 /usr/sbin/policy-rc.d
  trap '"${sudo[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
