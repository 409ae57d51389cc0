#!/usr/bin/env bash
# Installs what the window needs, builds the window alone (no tests, benchmarks or fuzz
# targets) into build/, and opens it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" window
bash "$root/scripts/build.sh" "$root/build" -DID_BUILD_APP=ON -DID_BUILD_TESTS=OFF \
  -DID_BUILD_BENCH=OFF -DID_BUILD_FUZZ=OFF --target Inbox
exec "$root/build/app/Inbox" "$@"
