#!/usr/bin/env bash
# inbox-count --watch --notify --on-click with a real notification daemon: a private Dovecot
# (NOTIFY, port 993, five old messages), an X server of its own (Xvfb :77), dunst on a private
# session bus (dbus-run-session), and the whole tool watching INBOX with --format waybar. Four
# changes are delivered (bench/notify_e2e.py): a plain message, an RFC 2047 sender and subject, a
# subject with <b>markup</b> & co, and six at once; then the screen is taken with ImageMagick's
# import, and the top notification is clicked through dunst (dunstctl action 0), which runs the
# --on-click command with the message's mailbox and UID in its environment. Prints the daemon's
# capabilities, inbox-count's lines and standard error, and what the click's command was given.
#
#   bench/notify_e2e.sh BUILD_DIR [SCREENSHOT]     (as root; default /tmp/notify-e2e.png)
#   (apt-get install dunst xvfb imagemagick)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# SIGTERM to a process this script started, and waits for it.
stop_pid() {
  if [ "$1" -gt 0 ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
if [ "${1:-}" = --session ]; then
  shift
  base=$1 shot=$2 tool=$3
  dunst & dunst=$!
  # Asked only once dunst holds the name, so that the bus does not start a second one for it.
  for _ in $(seq 50); do
    dbus-send --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications |
      grep -q 'boolean true' && break
    sleep 0.1
  done
  dbus-send --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications \
    org.freedesktop.Notifications.GetCapabilities >"$base/capabilities"
  echo "== dunst's capabilities"; grep -o '"[^"]*"' "$base/capabilities" | tr '\n' ' '; echo
  printf 'demo\n' | SSL_CERT_FILE=$base/d/ca.pem "$tool" --watch --notify --format waybar \
    --on-click "env | grep ^INBOX_COUNT_ | sort >>$base/clicked" 127.0.0.1 993 demo INBOX \
    >"$base/lines" 2>"$base/stderr" & watch=$!
  for _ in $(seq 100); do [ -s "$base/lines" ] && break; sleep 0.1; done
  python3 "$root/bench/notify_e2e.py" "$base/d/ca.pem" 993
  sleep 2
  import -window root "$shot"
  echo "== screenshot: $shot; dunst shows $(dunstctl count displayed) notifications"
  dunstctl action 0
  sleep 1
  echo "== the click's command was given:"; cat "$base/clicked" 2>/dev/null || echo "(nothing)"
  stop_pid "$watch"
  stop_pid "$dunst"
  echo "== inbox-count's lines"; cat "$base/lines"
  echo "== inbox-count's standard error"; cat "$base/stderr"
  exit 0
fi
build=$(cd "$1" && pwd)
shot=$(realpath -m "${2:-/tmp/notify-e2e.png}")
[ -x "$build/cli/inbox-count" ] || { echo "notify_e2e.sh: build inbox-count in $build first" >&2; exit 1; }
if [ "${ID_IN_NETNS:-}" != 1 ]; then
  exec "$root/scripts/in-netns.sh" "$0" "$build" "$shot"
fi
base=$(mktemp -d /tmp/id-notify-e2e.XXXXXX)
chmod 755 "$base"
xvfb=0
cleanup() {
  stop_pid "$xvfb"
  "$root/scripts/dovecot.sh" stop "$base/d" --clean >/dev/null 2>&1 || true
  rm -rf "$base"
}
trap cleanup EXIT
mkdir -p "$base/d"
"$root/scripts/dovecot.sh" start "$base/d" --user demo:demo --port 993 >/dev/null
"$root/scripts/dovecot.sh" add-messages "$base/d" demo 5 >/dev/null
Xvfb :77 -screen 0 900x520x24 -nolisten tcp >"$base/xvfb.log" 2>&1 & xvfb=$!
for _ in $(seq 50); do [ -S /tmp/.X11-unix/X77 ] && break; sleep 0.1; done
DISPLAY=:77 dbus-run-session -- "$0" --session "$base" "$shot" "$build/cli/inbox-count"
