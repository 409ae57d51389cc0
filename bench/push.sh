#!/usr/bin/env bash
# Push latency of inbox-count --watch --format json: the time from a second session's APPEND
# completing (its tagged OK) to the line inbox-count prints for it, both read on one clock by
# bench/push.py. A private Dovecot for each watch, all in one network namespace, watched side by
# side in one run:
#
#   notify  port 993, the full capability list (NOTIFY and IDLE): watches INBOX and Work,
#           deliveries to both
#   idle    port 994, imap_capability without NOTIFY: watches INBOX, deliveries to INBOX
#   poll    port 995, imap_capability without NOTIFY and IDLE, inbox-count --interval INTERVAL:
#           watches INBOX, deliveries to INBOX
#   boxes   port 996, imap_capability without NOTIFY, inbox-count --connections 5: watches INBOX
#           and Box1 to Box4 (a session each), deliveries to all five
#
#   cmake -S . -B build-bench -DID_BUILD_BENCH=ON -DID_BUILD_TESTS=OFF -DID_BUILD_APP=OFF
#   cmake --build build-bench --target inbox-count
#   bench/push.sh [BUILD_DIR] [DELIVERIES] [INTERVAL] [WATCHES]
#     (as root; defaults build, 20, 2 and "notify idle poll"; WATCHES names those to run, such
#     as "boxes" or "notify idle poll boxes")
#
# Rounds take every watch and target in turn; each row gives the median, minimum and maximum over
# DELIVERIES, and every single figure below. What each watch sent (NOTIFY, IDLE, NOOP) is read
# from Dovecot's rawlog of its session, to show which path it took.
#
#   bench/push.sh --compare BEFORE_BUILD AFTER_BUILD [DELIVERIES] [DELAY_MS]   (defaults 20, 25)
#
# Two builds side by side, the watches before (port 997) and after (port 998): each watches
# INBOX and Work on an IDLE-only Dovecot of its own with --connections 1 (Work read by STATUS on
# the INBOX session, so a push there asks for the unseen count and Work's status), deliveries to
# INBOX alternating between them; once on plain loopback, once through a relay that holds every
# piece of data DELAY_MS in each direction (a round trip of twice that). Besides the latency and
# its client part, each run gives the round trips per push: the writes the watch made from the
# push line to its next IDLE, read from Dovecot's rawlog.
#
#   bench/push.sh --notify [BUILD_DIR] [DELIVERIES]   (defaults build, 20)
#
# The notify and idle watches with --notify, each on a session bus of its own with the tests'
# recording notification server (BUILD_DIR/bench/bench_notify_server, so the build has the
# benchmarks and the tests on): besides the line's latency, the time from the APPEND's OK to the
# Notify call the server reads for that message, and from inbox-count's line to that call.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = --compare ]; then
  before=$(cd "$2" && pwd)
  after=$(cd "$3" && pwd)
  deliveries=${4:-20}
  delay=${5:-25}
  if [ "${ID_IN_NETNS:-}" != 1 ]; then
    exec "$root/scripts/in-netns.sh" "$0" --compare "$before" "$after" "$deliveries" "$delay"
  fi
  build=$after
  interval=2
  watches="before after"
elif [ "${1:-}" = --notify ]; then
  build=$(cd "${2:-$root/build}" && pwd)
  deliveries=${3:-20}
  if [ "${ID_IN_NETNS:-}" != 1 ]; then
    exec "$root/scripts/in-netns.sh" "$0" --notify "$build" "$deliveries"
  fi
  [ -x "$build/bench/bench_notify_server" ] ||
    { echo "push.sh: build bench_notify_server in $build first" >&2; exit 1; }
  export PUSH_NOTIFY=$build/bench/bench_notify_server
  interval=2
  watches="notify idle"
else
  build=$(cd "${1:-$root/build}" && pwd)
  deliveries=${2:-20}
  interval=${3:-2}
  watches=${4:-notify idle poll}
  if [ "${ID_IN_NETNS:-}" != 1 ]; then
    exec "$root/scripts/in-netns.sh" "$0" "$build" "$deliveries" "$interval" "$watches"
  fi
fi
for b in "$build" "${before:-$build}"; do
  [ -x "$b/cli/inbox-count" ] || { echo "push.sh: build inbox-count in $b first" >&2; exit 1; }
done

base=$(mktemp -d /tmp/id-push.XXXXXX)
chmod 755 "$base"  # the mail user traverses it
read -r -a modes <<<"$watches"
cleanup() {
  local m
  for m in "${modes[@]}"; do
    [ ! -d "$base/$m" ] || "$root/scripts/dovecot.sh" stop "$base/$m" --clean >/dev/null 2>&1 || true
  done
  rm -rf "$base"
}
trap cleanup EXIT

# Dovecot 2.3's list after login; imap_capability replaces it whole.
full="IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES"
full+=" THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN"
full+=" NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES"
full+=" WITHIN CONTEXT=SEARCH LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW"
full+=" STATUS=SIZE SAVEDATE LITERAL+ NOTIFY"
no_notify=${full% NOTIFY}
no_idle=${no_notify/ IDLE / }
boxes="INBOX,Box1,Box2,Box3,Box4"
# Per watch: its port, the capability setting (none: Dovecot's own list), the mailboxes it
# watches and those delivered to, and the options it runs with beside --interval.
declare -A port=([notify]=993 [idle]=994 [poll]=995 [boxes]=996 [before]=997 [after]=998)
declare -A caps=([notify]="" [idle]="imap_capability = $no_notify"
  [poll]="imap_capability = $no_idle" [boxes]="imap_capability = $no_notify"
  [before]="imap_capability = $no_notify" [after]="imap_capability = $no_notify")
declare -A watched=([notify]=INBOX,Work [idle]=INBOX [poll]=INBOX [boxes]=$boxes
  [before]=INBOX,Work [after]=INBOX,Work)
declare -A targets=([notify]=INBOX,Work [idle]=INBOX [poll]=INBOX [boxes]=$boxes
  [before]=INBOX [after]=INBOX)
declare -A options=([notify]="" [idle]="" [poll]="" [boxes]="--connections 5"
  [before]="--connections 1" [after]="--connections 1")
# The inbox-count each watch runs: the build's, or in --compare the one before and the one after.
declare -A binary=([before]="${before:-$build}/cli/inbox-count" [after]="$build/cli/inbox-count")

described=()
for m in "${modes[@]}"; do
  [ -n "${port[$m]:-}" ] || { echo "push.sh: no watch named $m" >&2; exit 2; }
  d=$base/$m
  set -- --user demo:demo --port "${port[$m]}"
  [ -z "${caps[$m]}" ] || set -- "$@" --set "${caps[$m]}"
  mkdir -p "$d"
  "$root/scripts/dovecot.sh" start "$d" "$@" --set "rawlog_dir = $d/rawlog" >/dev/null
  mkdir -p "$d/rawlog"
  chown "$(sed -n 's/^uid=//p' "$d/.dovecot-fixture"):$(sed -n 's/^gid=//p' "$d/.dovecot-fixture")" \
    "$d/rawlog"
  "$root/scripts/dovecot.sh" add-messages "$d" demo 100 >/dev/null
  IFS=, read -r -a names <<<"${watched[$m]}"
  for name in "${names[@]}"; do
    [ "$name" = INBOX ] || "$root/scripts/dovecot.sh" add-messages "$d" demo 10 --mailbox "$name" >/dev/null
  done
  described+=("$m:${port[$m]}:${watched[$m]}:${targets[$m]}:$d/rawlog:${options[$m]}:${binary[$m]:-$build/cli/inbox-count}")
done
cat "$base"/*/ca.pem >"$base/ca.pem"

if [ -n "${before:-}" ]; then
  for wait in 0 "$delay"; do
    rm -f "$base"/before/rawlog/* "$base"/after/rawlog/*
    echo "== IDLE only, INBOX and Work on one connection; relay delay each way: $wait ms"
    PUSH_DELAY_MS=$wait python3 "$root/bench/push.py" "$build/cli/inbox-count" "$base/ca.pem" \
      "$deliveries" "$interval" "${described[@]}"
  done
  exit 0
fi
python3 "$root/bench/push.py" "$build/cli/inbox-count" "$base/ca.pem" "$deliveries" "$interval" \
  "${described[@]}"

echo "commands each watch sent (Dovecot's rawlog of the inbox-count session):"
for m in "${modes[@]}"; do
  for f in "$base/$m"/rawlog/*.in; do
    grep -q '"inbox-count"' "$f" || continue
    printf '  %-7s' "$m"
    for c in NOTIFY IDLE NOOP STATUS; do
      printf ' %s %s' "$c" "$(grep -c " $c\( \|.$\)" "$f" || true)"
    done
    echo
  done
done
