#!/usr/bin/env bash
# Push latency of inbox-count --watch --format json: the time from a second session's APPEND
# completing (its tagged OK) to the line inbox-count prints for it, both read on one clock by
# bench/push.py. Three private Dovecots in one network namespace, watched side by side in one run:
#
#   notify  port 993, the full capability list (NOTIFY and IDLE): watches INBOX and Work,
#           deliveries to both
#   idle    port 994, imap_capability without NOTIFY: watches INBOX, deliveries to INBOX
#   poll    port 995, imap_capability without NOTIFY and IDLE, inbox-count --interval INTERVAL:
#           watches INBOX, deliveries to INBOX
#
#   cmake -S . -B build-bench -DID_BUILD_BENCH=ON -DID_BUILD_TESTS=OFF -DID_BUILD_APP=OFF
#   cmake --build build-bench --target inbox-count
#   bench/push.sh [BUILD_DIR] [DELIVERIES] [INTERVAL]   (as root; defaults build, 20 and 2)
#
# Rounds take every watch and target in turn; each row gives the median, minimum and maximum over
# DELIVERIES, and every single figure below. What each watch sent (NOTIFY, IDLE, NOOP) is read
# from Dovecot's rawlog of its session, to show which path it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
deliveries=${2:-20}
interval=${3:-2}
[ -x "$build/cli/inbox-count" ] || { echo "push.sh: build inbox-count in $build first" >&2; exit 1; }
if [ "${ID_IN_NETNS:-}" != 1 ]; then
  exec "$root/scripts/in-netns.sh" "$0" "$build" "$deliveries" "$interval"
fi

base=$(mktemp -d /tmp/id-push.XXXXXX)
chmod 755 "$base"  # the mail user traverses it
modes=(notify idle poll)
ports=(993 994 995)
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
caps=("" "imap_capability = $no_notify" "imap_capability = $no_idle")

for i in "${!modes[@]}"; do
  d=$base/${modes[$i]}
  set -- --user demo:demo --port "${ports[$i]}"
  [ -z "${caps[$i]}" ] || set -- "$@" --set "${caps[$i]}"
  mkdir -p "$d"
  "$root/scripts/dovecot.sh" start "$d" "$@" --set "rawlog_dir = $d/rawlog" >/dev/null
  mkdir -p "$d/rawlog"
  chown "$(sed -n 's/^uid=//p' "$d/.dovecot-fixture"):$(sed -n 's/^gid=//p' "$d/.dovecot-fixture")" \
    "$d/rawlog"
  "$root/scripts/dovecot.sh" add-messages "$d" demo 100 >/dev/null
  "$root/scripts/dovecot.sh" add-messages "$d" demo 10 --mailbox Work >/dev/null
done
# One CA for all three is not needed: each watch trusts its own server's.
cat "$base"/*/ca.pem >"$base/ca.pem"

python3 "$root/bench/push.py" "$build/cli/inbox-count" "$base/ca.pem" "$deliveries" "$interval" \
  "notify:993:INBOX,Work:INBOX,Work:$base/notify/rawlog" "idle:994:INBOX:INBOX:$base/idle/rawlog" \
  "poll:995:INBOX:INBOX:$base/poll/rawlog"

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
