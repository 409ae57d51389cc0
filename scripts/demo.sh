#!/usr/bin/env bash
# Shows the window counting a real inbox offline: a private Dovecot with the account demo
# (password demo) holding five messages, and a build of the program whose server is localhost.
# Both run in a private network namespace, so port 993 is free and nothing leaves the machine;
# the window still reaches the desktop through the display's socket on the file system. The
# server stops when the window closes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
die() {
  echo "demo: $*" >&2
  exit 1
}

# Inside the namespace, as root: start the server, open the window, stop the server.
if [ "${1:-}" = --inside ]; then
  exe=$2 uid=$3 gid=$4
  ip link set lo up
  dir=$(mktemp -d /tmp/inbox-demo.XXXXXX)
  trap 'bash "$root/scripts/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true' EXIT
  bash "$root/scripts/dovecot.sh" start "$dir" --user demo:demo
  bash "$root/scripts/dovecot.sh" add-messages "$dir" demo 5
  echo "demo: type the user name demo and the password demo, then press"
  echo "demo: \"Get Inbox message count\"; the box says 5. Close the window to end the demo."
  # OpenSSL's own variable: the program trusts the demo's CA through it.
  export SSL_CERT_FILE=$dir/ca.pem
  if [ "$uid" -eq 0 ]; then
    "$exe"
  else
    # The window belongs to the user who started the demo, not to root.
    setpriv --reuid="$uid" --regid="$gid" --init-groups "$exe"
  fi
  exit 0
fi

[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || die "no display (DISPLAY or WAYLAND_DISPLAY): run it on a desktop"
if [[ "${DISPLAY:-}" =~ ^[^:/]+: && "${DISPLAY:-}" != unix:* ]]; then
  echo "demo: DISPLAY=$DISPLAY is reached over TCP, which the private network cannot; use a local display" >&2
fi

bash "$root/scripts/setup.sh"
build=$root/build-demo
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DID_SERVER_HOST=localhost \
  -DID_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target Inbox >/dev/null

# The display's variables survive sudo, which would otherwise drop them.
pass=()
for v in DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR XAUTHORITY; do
  [ -z "${!v:-}" ] || pass+=("$v=${!v}")
done
[ -n "${XAUTHORITY:-}" ] || [ ! -f "$HOME/.Xauthority" ] || pass+=("XAUTHORITY=$HOME/.Xauthority")
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
exec $sudo env "${pass[@]}" unshare --net -- \
  bash "$root/scripts/demo.sh" --inside "$build/app/Inbox" "$(id -u)" "$(id -g)"
