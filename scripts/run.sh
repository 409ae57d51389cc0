#!/usr/bin/env bash
# Installs what the window needs, builds the window, inbox-count and the libraries (what
# cmake --install build installs; no tests, benchmarks or fuzz targets) into build/, and opens
# the window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The window needs a display; QT_QPA_PLATFORM may name another way to show it (vnc, say).
case "${QT_QPA_PLATFORM:-xcb}" in
xcb* | wayland*)
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "run: no display: neither DISPLAY nor WAYLAND_DISPLAY is set; run it on a desktop" \
      "(or under Xvfb: Xvfb :77 & DISPLAY=:77 bash scripts/run.sh)" >&2
    exit 1
  fi
  ;;
esac
bash "$root/scripts/setup.sh" window
server=$(sed -n 's/^ID_SERVER_HOST:STRING=//p' "$root/build/CMakeCache.txt" 2>/dev/null || true)
echo "run: building the window Inbox, which counts the inbox on ${server:-imap.gmail.com}, and" \
  "inbox-count into $root/build"
bash "$root/scripts/build.sh" "$root/build" -DID_BUILD_APP=ON -DID_BUILD_TESTS=OFF \
  -DID_BUILD_BENCH=OFF -DID_BUILD_FUZZ=OFF
exec "$root/build/app/Inbox" "$@"
