#!/usr/bin/env bash
# Installs what this project needs on a Debian 12 machine that has only the C++ toolchain.
# Idempotent: packages already present are left alone; 'apt-get update' runs at most once.
set -euo pipefail

packages=(
  cmake g++ clang clang-format pkg-config
  libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  qt6-base-dev libgl-dev fonts-wine
  dovecot-imapd iproute2 util-linux
  curl python3 procps
)
if [ "${1:-}" = "--window" ]; then packages+=(xvfb imagemagick); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# Keep package installs from starting the machine-wide mail service: our tests run their own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod 755 /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
