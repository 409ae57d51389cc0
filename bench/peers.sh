#!/usr/bin/env bash
# The count against its peers: login, select INBOX and logout over implicit TLS against a private
# Dovecot (127.0.0.1:993, in a network namespace of its own) with 10,000 messages in INBOX. Each
# peer runs RUNS times as a whole process; the table gives the median wall time, the spread
# (minimum .. maximum) and the median as a ratio to the fastest peer's and to curl's.
#
#   cmake -S . -B build -DID_BUILD_BENCH=ON -DID_BUILD_APP=OFF
#   cmake --build build --target inbox-count bench_count_once
#   bench/peers.sh [BUILD_DIR] [RUNS]        (as root; BUILD_DIR defaults to build, RUNS to 20)
#
# Peers: cli/inbox-count (no wait for unsolicited input before each command, the capabilities from
# the LOGIN answer), bench_count_once (the client's default drain wait) and with --drain-ms 0,
# curl (LOGIN, SELECT as a custom request, LOGOUT) and Python's imaplib.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-20}
for t in cli/inbox-count bench/bench_count_once; do
  [ -x "$build/$t" ] || { echo "peers.sh: build $(basename $t) in $build first" >&2; exit 1; }
done
if [ "${ID_IN_NETNS:-}" != 1 ]; then exec "$root/scripts/in-netns.sh" "$0" "$build" "$runs"; fi

dir=$(mktemp -d /tmp/id-peers.XXXXXX)
trap '"$root/scripts/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true' EXIT
"$root/scripts/dovecot.sh" start "$dir" --user demo:demo >/dev/null
"$root/scripts/dovecot.sh" add-messages "$dir" demo 10000 >/dev/null
ca="$dir/ca.pem"
export SSL_CERT_FILE="$ca"

ours() { echo demo | "$build/cli/inbox-count" 127.0.0.1 993 demo; }
ours_default() { echo demo | "$build/bench/bench_count_once" 127.0.0.1 993 demo; }
ours_drain0() { echo demo | "$build/bench/bench_count_once" 127.0.0.1 993 demo --drain-ms 0; }
curl_peer() {
  curl -sS --cacert "$ca" -u demo:demo 'imaps://127.0.0.1:993/' -X 'SELECT INBOX' \
    | grep -o '[0-9]* EXISTS' | cut -d' ' -f1
}
imaplib_peer() {
  python3 -c '
import imaplib, ssl, sys
m = imaplib.IMAP4_SSL("127.0.0.1", 993, ssl_context=ssl.create_default_context(cafile=sys.argv[1]))
m.login("demo", "demo")
print(m.select("INBOX")[1][0].decode())
m.logout()' "$ca"
}

peers=(ours ours_default ours_drain0 curl_peer imaplib_peer)
names=("inbox-count" "count_once" "count_once --drain-ms 0" "curl" "python imaplib")
times="$dir/times"
: >"$times"
for i in "${!peers[@]}"; do
  out=$(${peers[$i]})
  [ "$out" = 10000 ] || { echo "peers.sh: ${names[$i]} gave '$out', not 10000" >&2; exit 1; }
  ${peers[$i]} >/dev/null  # warm-up
done
for ((r = 0; r < runs; r++)); do
  for i in "${!peers[@]}"; do  # interleaved, so that drift hits every peer alike
    t0=$(date +%s%N)
    ${peers[$i]} >/dev/null
    t1=$(date +%s%N)
    echo "$i $(((t1 - t0) / 1000))" >>"$times"
  done
done
python3 - "$times" "${names[@]}" <<'PY'
import statistics, sys
names = sys.argv[2:]
runs = {i: [] for i in range(len(names))}
for line in open(sys.argv[1]):
    i, us = line.split()
    runs[int(i)].append(int(us) / 1000.0)
med = {i: statistics.median(v) for i, v in runs.items()}
best = min(med.values())
curl = med[names.index("curl")]
print(f"{'peer':26} {'median ms':>10} {'min..max ms':>17} {'ratio':>6} {'x curl':>7}   "
      f"({len(runs[0])} runs, 10,000 messages)")
for i in sorted(med, key=med.get):
    v = runs[i]
    print(f"{names[i]:26} {med[i]:10.1f} {min(v):8.1f}..{max(v):<8.1f} {med[i] / best:6.2f} "
          f"{med[i] / curl:7.3f}")
PY
