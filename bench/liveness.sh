#!/usr/bin/env bash
# How soon inbox-count --watch --format json shows a dead connection, and what its watch costs
# while nothing happens, for two builds side by side in one run that alternates them, against a
# private Dovecot (127.0.0.1:993, a network namespace of its own) that lists NOTIFY and IDLE.
#
#   bench/liveness.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [CAP_SECONDS] [HOLD_SECONDS]
#     (as root; 2, 150 and 5)
#
# Each round, for each build in turn:
#   stopped  SIGSTOP of the imap process that serves the watch (its kernel still answers TCP
#            keepalive): seconds to the first line with "stale": true (CAP if none), then from
#            there to the next fresh line (a new session, served by a new imap process)
#   frozen   the same stop, then at the stale line every process of the server stopped for
#            HOLD seconds more (a new connection is taken by the kernel but never greeted):
#            seconds from the SIGCONT of them all to the next fresh line
#   dropped  every packet of the watch's connection dropped with nftables (no FIN, no RST):
#            seconds to the first stale line (CAP if none), then at the stale line every packet
#            to or from port 993 dropped for HOLD seconds more: seconds from the rules' removal
#            to the next fresh line
#   idle     one quiet minute: the watch's system calls (strace -c -f; poll and ppoll are its
#            wake-ups) and the bytes its connection sent and received (ss -ti: bytes_sent,
#            bytes_received, TLS included)
# One line per measurement on standard output: round, build, what, figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n 6p "$0" >&2; exit 2; }
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
rounds=${3:-2}
cap=${4:-150}
hold=${5:-5}
for b in "$before" "$after"; do
  [ -x "$b/cli/inbox-count" ] || { echo "liveness.sh: build inbox-count in $b first" >&2; exit 1; }
done
command -v nft >/dev/null || { echo "liveness.sh: needs nft (nftables)" >&2; exit 1; }
if [ "${ID_IN_NETNS:-}" != 1 ]; then
  exec "$root/scripts/in-netns.sh" "$0" "$before" "$after" "$rounds" "$cap" "$hold"
fi

dir=$(mktemp -d /tmp/id-liveness.XXXXXX)
watch="" stopped=""
# SIGCONT to every process stopped so far (each pid checked to be a number above 0).
go_on() {
  local pid
  for pid in $stopped; do
    [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" -gt 0 ] && kill -CONT "$pid" 2>/dev/null || true
  done
  stopped=""
}
finish_watch() {
  go_on

  nft delete table inet idbench 2>/dev/null || true
  if [ -n "$watch" ]; then
    kill -TERM "$watch" 2>/dev/null || true
    wait "$watch" 2>/dev/null || true
  fi
  watch=""
}
trap 'finish_watch; "$root/scripts/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true' EXIT
"$root/scripts/dovecot.sh" start "$dir" --user demo:demo >/dev/null
"$root/scripts/dovecot.sh" add-messages "$dir" demo 10 >/dev/null
export SSL_CERT_FILE="$dir/ca.pem"

# The watch of BUILD, each line of its standard output prefixed with the time it came.
start_watch() {
  : >"$dir/out"
  echo demo | "$1/cli/inbox-count" --watch --format json 127.0.0.1 993 demo 2>/dev/null \
    > >(while IFS= read -r line; do echo "$(date +%s.%N) $line"; done >"$dir/out") &
  watch=$!
  for _ in $(seq 200); do grep -q '"stale": false' "$dir/out" && return 0; sleep 0.05; done
  echo "liveness.sh: no fresh figures from $1" >&2
  return 1
}

# Seconds from FROM to the first line after it that holds TEXT; CAP when none comes in time.
seconds_to() {
  local from=$1 text=$2 limit=$3 t
  while :; do
    t=$(awk -v f="$from" -v s="$text" '$1 > f && index($0, s) { print $1; exit }' "$dir/out")
    if [ -n "$t" ]; then awk -v a="$from" -v b="$t" 'BEGIN { printf "%.2f", b - a }'; return; fi
    if awk -v f="$from" -v l="$limit" -v n="$(date +%s.%N)" 'BEGIN { exit !(n - f >= l) }'; then
      echo "$limit (capped)"
      return
    fi
    sleep 0.1
  done
}

session_process() {
  local master
  master=$(cat "$dir/dovecot.pid")
  pgrep -P "$master" -x imap | head -1
}

client_port() {
  ss -Htn state established '( dport = :993 )' | awk '{ n = split($3, a, ":"); print a[n]; exit }'
}

# The server's master and every process under it.
server_processes() {
  local master
  master=$(cat "$dir/dovecot.pid")
  [[ "$master" =~ ^[0-9]+$ ]] && [ "$master" -gt 0 ] || return 1
  echo "$master"
  pgrep -P "$master"
}

# SIGSTOP of the pids given, each remembered for go_on.
stop_processes() {
  local pid
  for pid in "$@"; do
    [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" -gt 0 ] || continue
    kill -STOP "$pid"
    stopped+=" $pid"
  done
}

now() { date +%s.%N; }
plus() { awk -v a="$1" -v d="$2" 'BEGIN { printf "%.6f", a + d }'; }
# Whether a figure of seconds_to is a time rather than the cap.
in_time() { [ "${1% *}" = "$1" ]; }
# Seconds from the outage's end at $1 to fresh figures; the outage's end does not count when the
# watch was fresh again before it (from $2, the stale line, on).
end_to_fresh() {
  if awk -v f="$2" -v e="$1" '$1 > f && $1 <= e && index($0, "\"stale\": false") { x = 1 }
      END { exit !x }' "$dir/out"; then
    echo "(fresh before the outage's end)"
  else
    seconds_to "$1" '"stale": false' 60
  fi
}

measure_stopped() {
  local t0 stale
  start_watch "$1" || return
  sleep 1
  t0=$(now)
  stop_processes "$(session_process)"
  stale=$(seconds_to "$t0" '"stale": true' "$cap")
  echo "$2 $3 stopped-to-stale-s $stale"
  in_time "$stale" &&
    echo "$2 $3 stale-to-fresh-s $(seconds_to "$(plus "$t0" "$stale")" '"stale": false' 30)"
  finish_watch
}

measure_frozen() {
  local t0 stale t1
  start_watch "$1" || return
  sleep 1
  t0=$(now)
  stop_processes "$(session_process)"
  stale=$(seconds_to "$t0" '"stale": true' "$cap")
  if in_time "$stale"; then
    stop_processes $(server_processes)
    sleep "$hold"
    go_on
    t1=$(now)
    echo "$2 $3 frozen-end-to-fresh-s $(end_to_fresh "$t1" "$(plus "$t0" "$stale")")"
  fi
  finish_watch
}

# nftables rules in table idbench dropping every packet whose source or destination port is $1.
drop_port() {
  nft add table inet idbench
  nft add chain inet idbench input '{ type filter hook input priority 0; }'
  nft add rule inet idbench input tcp sport "$1" drop
  nft add rule inet idbench input tcp dport "$1" drop
}

measure_dropped() {
  local t0 stale t1
  start_watch "$1" || return
  sleep 1
  drop_port "$(client_port)"
  t0=$(now)
  stale=$(seconds_to "$t0" '"stale": true' "$cap")
  echo "$2 $3 dropped-to-stale-s $stale"
  if in_time "$stale"; then
    drop_port 993
    sleep "$hold"
    nft delete table inet idbench
    t1=$(now)
    echo "$2 $3 drop-end-to-fresh-s $(end_to_fresh "$t1" "$(plus "$t0" "$stale")")"
  fi
  finish_watch
}

counter() { ss -Htni state established '( dport = :993 )' | grep -o "$1:[0-9]*" | head -1 | cut -d: -f2; }

measure_idle() {
  local sent received calls polls
  start_watch "$1" || return
  sleep 2
  sent=$(counter bytes_sent) received=$(counter bytes_received)
  timeout -s INT 60 strace -c -f -p "$watch" -o "$dir/strace" 2>/dev/null || true
  echo "$2 $3 idle-bytes-sent-per-min $(($(counter bytes_sent) - sent))"
  echo "$2 $3 idle-bytes-received-per-min $(($(counter bytes_received) - received))"
  calls=$(awk '$NF == "total" { print $4 }' "$dir/strace")
  polls=$(awk '$NF == "poll" || $NF == "ppoll" { n += $4 } END { print n + 0 }' "$dir/strace")
  echo "$2 $3 idle-syscalls-per-min $calls"
  echo "$2 $3 idle-polls-per-min $polls"
  finish_watch
}

echo "round build what figure"
for round in $(seq "$rounds"); do
  for pair in "before:$before" "after:$after"; do
    name=${pair%%:*} build=${pair#*:}
    measure_stopped "$build" "$round" "$name"
    measure_frozen "$build" "$round" "$name"
    measure_dropped "$build" "$round" "$name"
    measure_idle "$build" "$round" "$name"
  done
done
