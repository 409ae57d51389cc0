#!/usr/bin/env bash
# What following new mail costs the line of a bar: the time from a second session's APPEND
# completing to the Waybar line inbox-count --watch prints with the new count, for a build before
# (BEFORE_BUILD, which lists no messages in the tooltip), this build with --no-tooltip-messages,
# and this build with its default tooltip; with that also the time to the line whose tooltip names the new message's subject (when its
# sender and subject are known, as a notification needs them). One private Dovecot with NOTIFY,
# the three watches side by side on INBOX, deliveries in rounds over all of them
# (bench/newmail.py). Where AFTER_BUILD has bench_notify_server (the benchmarks and the tests on),
# a fourth watch runs this build with --notify on a session bus of its own with the tests'
# recording notification server: also the time to the Notify call for the new message, and its
# lag behind the count line.
#
#   bench/newmail.sh BEFORE_BUILD AFTER_BUILD [DELIVERIES]   (as root; default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
deliveries=${3:-20}
for b in "$before" "$after"; do
  [ -x "$b/cli/inbox-count" ] || { echo "newmail.sh: build inbox-count in $b first" >&2; exit 1; }
done
if [ "${ID_IN_NETNS:-}" != 1 ]; then
  exec "$root/scripts/in-netns.sh" "$0" "$before" "$after" "$deliveries"
fi
base=$(mktemp -d /tmp/id-newmail.XXXXXX)
chmod 755 "$base"
cleanup() {
  "$root/scripts/dovecot.sh" stop "$base/d" --clean >/dev/null 2>&1 || true
  rm -rf "$base"
}
trap cleanup EXIT
mkdir -p "$base/d"
"$root/scripts/dovecot.sh" start "$base/d" --user demo:demo --port 993 >/dev/null
"$root/scripts/dovecot.sh" add-messages "$base/d" demo 100 >/dev/null
watches=("before:$before/cli/inbox-count" "after:$after/cli/inbox-count:--no-tooltip-messages"
  "after+tooltip:$after/cli/inbox-count")
if [ -x "$after/bench/bench_notify_server" ]; then
  export PUSH_NOTIFY=$after/bench/bench_notify_server
  watches+=("tooltip+notify:$after/cli/inbox-count:--notify")
fi
python3 "$root/bench/newmail.py" "$base/d/ca.pem" "$deliveries" "${watches[@]}"
