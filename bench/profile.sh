#!/usr/bin/env bash
# Where the count's time goes, in instructions (repeatable, unlike seconds): one count with the
# drain wait at 0 under callgrind, against a private Dovecot (127.0.0.1:993, 10,000 messages, in a
# network namespace of its own), then the inclusive costs of the main steps.
#
#   cmake -S . -B build -DID_BUILD_BENCH=ON && cmake --build build --target bench_count_once
#   bench/profile.sh [BUILD_DIR]        (as root, with dovecot-imapd and valgrind)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [ "${ID_IN_NETNS:-}" != 1 ]; then exec "$root/scripts/in-netns.sh" bash "$0" "$build"; fi

dir=$(mktemp -d /tmp/idimap-profile.XXXXXX)
chmod 755 "$dir"
trap '"$root/scripts/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true' EXIT
"$root/scripts/dovecot.sh" start "$dir" --user demo:demo >/dev/null
"$root/scripts/dovecot.sh" add-messages "$dir" demo 10000 >/dev/null
export SSL_CERT_FILE=$dir/ca.pem
out=$dir/callgrind.out
valgrind --tool=callgrind --callgrind-out-file="$out" \
  "$build/bench/bench_count_once" localhost 993 demo --drain-ms 0 <<<demo 2>&1 | grep 'refs'
callgrind_annotate --inclusive=yes "$out" 2>/dev/null |
  grep -E 'PROGRAM TOTALS|TIdIMAP4::(OpenSession|LogIn|OpenMailbox|CloseSession|SendTaggedCommand)|TIdSSLIOHandlerSocketOpenSSL::Open|TIdIOHandler::ReadLine|SSL_connect|dl_main|SSL_CTX_set_default_verify_paths' |
  grep -v '=>' | grep -E 'TOTALS|\[' | head -20
