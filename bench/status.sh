#!/usr/bin/env bash
# Many mailboxes: inbox-count --status of 50 mailboxes in one session against 50 runs of curl,
# each one STATUS as a custom request, over implicit TLS against a private Dovecot
# (127.0.0.1:993, a network namespace of its own). The mailboxes are "Box 01" .. "Box 50" (a
# blank, so the names go quoted); "Box NN" holds NN unseen messages and one seen.
#
#   cmake -S . -B build-bench -DID_BUILD_BENCH=ON -DID_BUILD_TESTS=OFF -DID_BUILD_APP=OFF
#   cmake --build build-bench --target inbox-count
#   bench/status.sh [BUILD_DIR] [ROUNDS]      (as root; defaults build and 10)
#
# Each round runs both once, alternating which goes first; the table gives the wall time of the
# whole set (all 50 mailboxes) per round: median, minimum and maximum, and each median as a ratio
# to inbox-count's.
# Both peers' figures are checked against each other and against what was delivered first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-10}
[ -x "$build/cli/inbox-count" ] || { echo "status.sh: build inbox-count in $build first" >&2; exit 1; }
if [ "${ID_IN_NETNS:-}" != 1 ]; then exec "$root/scripts/in-netns.sh" "$0" "$build" "$rounds"; fi

dir=$(mktemp -d /tmp/id-status.XXXXXX)
trap '"$root/scripts/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true' EXIT
"$root/scripts/dovecot.sh" start "$dir" --user demo:demo >/dev/null
boxes=()
for i in $(seq -w 1 50); do
  boxes+=("Box $i")
  "$root/scripts/dovecot.sh" add-messages "$dir" demo "$((10#$i))" --mailbox "Box $i" >/dev/null
  "$root/scripts/dovecot.sh" add-messages "$dir" demo 1 --mailbox "Box $i" --flags S >/dev/null
done
ca="$dir/ca.pem"
export SSL_CERT_FILE="$ca"

ours() { echo demo | "$build/cli/inbox-count" --status 127.0.0.1 993 demo "${boxes[@]}"; }
# One process per mailbox, as a script around curl does it; prints the same lines as ours.
curl_peer() {
  local b
  for b in "${boxes[@]}"; do
    curl -sS --cacert "$ca" -u demo:demo 'imaps://127.0.0.1:993/' \
      -X "STATUS \"$b\" (MESSAGES UNSEEN)" |
      sed -n 's/^\* STATUS "\(.*\)" (MESSAGES \([0-9]*\) UNSEEN \([0-9]*\)).*/\1\t\2\t\3/p'
  done
}
expected=$(for i in $(seq -w 1 50); do printf 'Box %s\t%d\t%d\n' "$i" $((10#$i + 1)) $((10#$i)); done)
[ "$(ours)" = "$expected" ] || { echo "status.sh: inbox-count gave:" >&2; ours >&2; exit 1; }
[ "$(curl_peer)" = "$expected" ] || { echo "status.sh: curl gave:" >&2; curl_peer >&2; exit 1; }

peers=(ours curl_peer)
names=("inbox-count --status (1 process)" "curl STATUS (50 processes)")
times="$dir/times"
: >"$times"
for ((r = 0; r < rounds; r++)); do
  for k in 0 1; do
    i=$(((r + k) % 2))  # alternate which peer goes first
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
print(f"{'peer':34} {'median ms':>10} {'min ms':>8} {'max ms':>8} {'ratio':>6}   "
      f"({len(runs[0])} rounds, 50 mailboxes each)")
for i in sorted(med, key=med.get):
    v = runs[i]
    print(f"{names[i]:34} {med[i]:10.1f} {min(v):8.1f} {max(v):8.1f} {med[i] / med[0]:6.3f}")
PY
