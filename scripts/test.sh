#!/usr/bin/env bash
# Installs what is missing (everything the project uses), builds everything and the API reference
# into build/, and runs every test. Under CI (CI=true) the hardening checks run first: the whole
# suite under AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz target briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" all
if [ "${CI:-}" = "true" ]; then
  bash "$root/scripts/ci-extra.sh"
fi
# build/ is shared with scripts/run.sh, which turns the tests off there.
bash "$root/scripts/build.sh" "$root/build" -DID_BUILD_APP=ON -DID_BUILD_TESTS=ON
# The API reference (build/docs/html); its test fails on any undocumented public declaration.
cmake --build "$root/build" --target docs
cd "$root/build"
ctest --output-on-failure -j "$(nproc)"
