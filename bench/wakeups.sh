#!/usr/bin/env bash
# What an idle watch does while nothing happens: the system calls of inbox-count --watch over
# SECONDS of quiet against a private Dovecot (127.0.0.1:993, a network namespace of its own),
# counted by strace -c once the first figures are out.
#
#   cmake -S . -B build-bench -DID_BUILD_BENCH=ON -DID_BUILD_TESTS=OFF -DID_BUILD_APP=OFF
#   cmake --build build-bench --target inbox-count
#   bench/wakeups.sh [BUILD_DIR] [SECONDS]   (as root; defaults build and 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-10}
[ -x "$build/cli/inbox-count" ] || { echo "wakeups.sh: build inbox-count in $build first" >&2; exit 1; }
if [ "${ID_IN_NETNS:-}" != 1 ]; then exec "$root/scripts/in-netns.sh" "$0" "$build" "$seconds"; fi

dir=$(mktemp -d /tmp/id-wakeups.XXXXXX)
watch=""
trap '[ -z "$watch" ] || kill -TERM "$watch" 2>/dev/null || true
  "$root/scripts/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true' EXIT
"$root/scripts/dovecot.sh" start "$dir" --user demo:demo >/dev/null
"$root/scripts/dovecot.sh" add-messages "$dir" demo 100 >/dev/null
echo demo | SSL_CERT_FILE="$dir/ca.pem" "$build/cli/inbox-count" --watch 127.0.0.1 993 demo \
  >"$dir/out" &
watch=$!
for _ in $(seq 100); do [ -s "$dir/out" ] && break; sleep 0.05; done
[ -s "$dir/out" ] || { echo "wakeups.sh: no figures from inbox-count" >&2; exit 1; }
sleep 1
timeout -s INT "$seconds" strace -c -f -p "$watch" -o "$dir/strace" 2>/dev/null || true
echo "system calls of an idle inbox-count --watch over $seconds s (strace -c):"
cat "$dir/strace"
