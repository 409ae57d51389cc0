#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Under CI (CI=true) the hardening checks
# run first: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz
# target briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
if [ "${CI:-}" = "true" ]; then
  bash "$root/scripts/ci-extra.sh"
fi
bash "$root/scripts/build.sh" "$root/build"
cd "$root/build"
ctest --output-on-failure -j "$(nproc)"
