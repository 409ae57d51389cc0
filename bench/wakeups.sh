#!/usr/bin/env bash
# What an idle watch costs while nothing happens, for one or more builds of inbox-count in one run
# that alternates them, against two private Dovecots in a network namespace of their own:
#   notify-1  127.0.0.1:993 lists NOTIFY: one connection watches INBOX
#   idle-4    127.0.0.1:994 lists IDLE but not NOTIFY (imap_capability): four mailboxes, each
#             idling on a connection of its own
#
#   cmake -S . -B build-bench -DID_BUILD_BENCH=ON -DID_BUILD_TESTS=OFF -DID_BUILD_APP=OFF
#   cmake --build build-bench --target inbox-count
#   bench/wakeups.sh [-r ROUNDS] [-s SECONDS] [-t STRACE_SECONDS] BUILD_DIR...
#   (as root; defaults 1 round, 60 s, 20 s)
#
# Each round, for each setup and each build in turn, inbox-count --watch runs with its defaults
# until 2 s after its first figures, then for SECONDS of quiet is measured, every figure per
# minute:
#   wakeups   voluntary context switches of all its threads (/proc/PID/task/*/status): each time
#             a thread slept and something woke it
#   cpu-ms    its utime and stime (/proc/PID/stat)
#   bytes     sent and received on its connections (ss -ti: bytes_sent and bytes_received, TLS
#             included)
#   rss-kib   VmRSS at the end (not per minute)
# then for STRACE_SECONDS (0: not at all) its system calls (strace -c -f; poll and ppoll are its
# waits), apart, since tracing adds wake-ups of its own. One line per figure on standard output:
# round, setup, build, figure, value.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=1 seconds=60 traced=20
while getopts r:s:t: option; do
  case $option in
  r) rounds=$OPTARG ;;
  s) seconds=$OPTARG ;;
  t) traced=$OPTARG ;;
  *) sed -n 11,12p "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n 11,12p "$0" >&2; exit 2; }
builds=()
for b in "$@"; do
  [ -x "$b/cli/inbox-count" ] || { echo "wakeups.sh: build inbox-count in $b first" >&2; exit 1; }
  builds+=("$(cd "$b" && pwd)")
done
if [ "${ID_IN_NETNS:-}" != 1 ]; then
  exec "$root/scripts/in-netns.sh" "$0" -r "$rounds" -s "$seconds" -t "$traced" "${builds[@]}"
fi

dir=$(mktemp -d /tmp/id-wakeups.XXXXXX)
notify=$(mktemp -d /tmp/id-wakeups-notify.XXXXXX)
idle=$(mktemp -d /tmp/id-wakeups-idle.XXXXXX)
watch=""
finish_watch() {
  if [ -n "$watch" ]; then
    kill -TERM "$watch" 2>/dev/null || true
    wait "$watch" 2>/dev/null || true
  fi
  watch=""
}
trap 'finish_watch
  "$root/scripts/dovecot.sh" stop "$notify" --clean >/dev/null 2>&1 || true
  "$root/scripts/dovecot.sh" stop "$idle" --clean >/dev/null 2>&1 || true
  rm -rf "$dir"' EXIT
without_notify="imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE"
without_notify+=" UIDPLUS LIST-EXTENDED CONDSTORE ESEARCH LIST-STATUS MOVE LITERAL+"
"$root/scripts/dovecot.sh" start "$notify" --user demo:demo >/dev/null
"$root/scripts/dovecot.sh" start "$idle" --user demo:demo --port 994 --set "$without_notify" \
  >/dev/null
for instance in "$notify" "$idle"; do
  "$root/scripts/dovecot.sh" add-messages "$instance" demo 100 >/dev/null
  for box in Work Lists Archive; do
    "$root/scripts/dovecot.sh" add-messages "$instance" demo 10 --mailbox "$box" >/dev/null
  done
done

# inbox-count --watch of BUILD for SETUP, in the background; waits for its first figures.
start_watch() {
  local build=$1 setup=$2
  : >"$dir/out"
  case $setup in
  notify-1)
    echo demo | SSL_CERT_FILE="$notify/ca.pem" "$build/cli/inbox-count" --watch \
      127.0.0.1 993 demo >"$dir/out" 2>"$dir/err" &
    ;;
  idle-4)
    echo demo | SSL_CERT_FILE="$idle/ca.pem" "$build/cli/inbox-count" --watch \
      127.0.0.1 994 demo INBOX Work Lists Archive >"$dir/out" 2>"$dir/err" &
    ;;
  esac
  watch=$!
  for _ in $(seq 200); do [ -s "$dir/out" ] && return 0; sleep 0.05; done
  echo "wakeups.sh: no figures from $build ($setup)" >&2
  return 1
}

# Voluntary context switches of every thread of the watch.
wakeups() { cat /proc/"$watch"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'; }
# utime + stime in milliseconds.
cpu_ms() {
  sed 's/^.*) //' "/proc/$watch/stat" |
    awk -v t="$(getconf CLK_TCK)" '{ printf "%d", ($12 + $13) * 1000 / t }'
}
# Bytes sent and received on the watch's connections to PORT.
wire_bytes() {
  ss -Htni state established "( dport = :$1 )" |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^bytes_(sent|received):/) { split($i, a, ":"); n += a[2] } }
         END { print n + 0 }'
}
per_minute() { awk -v v="$1" -v s="$2" 'BEGIN { printf "%.1f", v * 60 / s }'; }

measure() {
  local round=$1 setup=$2 name=$3 build=$4 port w0 c0 b0 calls polls
  port=993
  [ "$setup" = idle-4 ] && port=994
  start_watch "$build" "$setup" || return
  sleep 2
  w0=$(wakeups) c0=$(cpu_ms) b0=$(wire_bytes "$port")
  sleep "$seconds"
  echo "$round $setup $name wakeups-per-min $(per_minute $(($(wakeups) - w0)) "$seconds")"
  echo "$round $setup $name cpu-ms-per-min $(per_minute $(($(cpu_ms) - c0)) "$seconds")"
  echo "$round $setup $name bytes-per-min $(per_minute $(($(wire_bytes "$port") - b0)) "$seconds")"
  echo "$round $setup $name connections $(ss -Htn state established "( dport = :$port )" | wc -l)"
  echo "$round $setup $name rss-kib $(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$watch/status")"
  if [ "$traced" -gt 0 ]; then
    timeout -s INT "$traced" strace -c -f -p "$watch" -o "$dir/strace" 2>/dev/null || true
    calls=$(awk '$NF == "total" { print $4 }' "$dir/strace")
    polls=$(awk '$NF == "poll" || $NF == "ppoll" { n += $4 } END { print n + 0 }' "$dir/strace")
    echo "$round $setup $name syscalls-per-min $(per_minute "${calls:-0}" "$traced")"
    echo "$round $setup $name polls-per-min $(per_minute "$polls" "$traced")"
  fi
  finish_watch
}

echo "round setup build figure value"
for round in $(seq "$rounds"); do
  for setup in notify-1 idle-4; do
    for i in "${!builds[@]}"; do
      measure "$round" "$setup" "$(basename "$(dirname "${builds[$i]}")")/$(basename "${builds[$i]}")" \
        "${builds[$i]}"
    done
  done
done
