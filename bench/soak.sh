#!/usr/bin/env bash
# Load and soak: 1,000 count operations in a row in one process against a private Dovecot
# (implicit TLS, 127.0.0.1:993, in a network namespace of its own), with operations per second and
# the open descriptors and resident memory of the first and the last hundred side by side.
#
#   cmake -S . -B build -DID_BUILD_BENCH=ON -DID_BUILD_APP=OFF && cmake --build build --target bench_soak
#   bench/soak.sh [BUILD_DIR] [COUNT]        (as root; BUILD_DIR defaults to build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count=${2:-1000}
[ -x "$build/bench/bench_soak" ] || { echo "soak.sh: build bench_soak in $build first" >&2; exit 1; }
if [ "${ID_IN_NETNS:-}" != 1 ]; then exec "$root/scripts/in-netns.sh" "$0" "$build" "$count"; fi

dir=$(mktemp -d /tmp/id-soak.XXXXXX)
trap '"$root/scripts/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true' EXIT
"$root/scripts/dovecot.sh" start "$dir" --user demo:demo >/dev/null
"$root/scripts/dovecot.sh" add-messages "$dir" demo 100 >/dev/null
echo demo | SSL_CERT_FILE="$dir/ca.pem" "$build/bench/bench_soak" 127.0.0.1 demo "$count"
