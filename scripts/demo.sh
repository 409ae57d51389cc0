#!/usr/bin/env bash
# Shows the window counting a real inbox offline: a private Dovecot with the account demo
# (password demo) holding five messages, and a build of the program whose server is localhost.
# Both run in a private network namespace (scripts/in-netns.sh), so port 993 is free and nothing
# leaves the machine; the window still reaches the desktop through the display's socket on the
# file system. The server stops when the window closes.
#
# The namespace needs no sudo where the kernel lets users make a user namespace
# (`unshare -rn true` works): the server and the window then run as you. Otherwise the demo runs
# as root, or asks sudo for the namespace and runs the window as you.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export PATH="$PATH:/usr/sbin:/sbin"
die() {
  echo "demo: $*" >&2
  exit 1
}

# Inside the namespace (loopback up): start the server, open the window, stop the server.
# UID and GID are the user who started the demo; the window runs as that user.
if [ "${1:-}" = --inside ]; then
  exe=$2 uid=$3 gid=$4
  dir=$(mktemp -d /tmp/inbox-demo.XXXXXX)
  trap 'bash "$root/scripts/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true' EXIT
  trap 'exit 130' INT TERM HUP
  bash "$root/scripts/dovecot.sh" start "$dir" --user demo:demo
  bash "$root/scripts/dovecot.sh" add-messages "$dir" demo 5
  echo "demo: type the user name demo and the password demo, then press"
  echo "demo: \"Get Inbox message count\"; the box says 5. Close the window to end the demo."
  # OpenSSL's own variable: the program trusts the demo's CA through it.
  export SSL_CERT_FILE=$dir/ca.pem
  if [ "$uid" -eq "$(id -u)" ]; then
    "$exe"
  else
    # Root (through sudo) made the namespace; the window belongs to the user who started the demo.
    setpriv --reuid="$uid" --regid="$gid" --init-groups "$exe"
  fi
  exit 0
fi

# The display, before anything is built: the window must reach it from the private network,
# which only a socket on the file system crosses (an X11 socket in /tmp/.X11-unix, or Wayland's).
x11_socket() { # DISPLAY -> the file system socket of a local X display, if DISPLAY names one
  [[ "$1" =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]] && echo "/tmp/.X11-unix/X${BASH_REMATCH[2]}"
}
wayland_socket() { # WAYLAND_DISPLAY -> its socket
  case "$1" in
  /*) echo "$1" ;;
  *) echo "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$1" ;;
  esac
}
display_problem=""
if [ -n "${DISPLAY:-}" ]; then
  socket=$(x11_socket "$DISPLAY" || true)
  if [ -z "$socket" ]; then
    display_problem="DISPLAY=$DISPLAY is reached over TCP, which the demo's private network cannot reach; use a local display (DISPLAY=:N)"
  elif [ -S "$socket" ]; then
    : # the window connects through it (an abstract socket of the same name is not reachable)
  elif grep -q " @$socket\$" /proc/net/unix 2>/dev/null; then
    display_problem="the X server of DISPLAY=$DISPLAY listens only on the abstract socket @$socket, which does not cross into the demo's private network; start it with its socket on the file system, $socket (Xvfb and Xorg make one unless told -nolisten unix)"
  else
    display_problem="no X server for DISPLAY=$DISPLAY: there is no socket $socket"
  fi
elif [ -n "${WAYLAND_DISPLAY:-}" ]; then
  [ -S "$(wayland_socket "$WAYLAND_DISPLAY")" ] ||
    display_problem="WAYLAND_DISPLAY=$WAYLAND_DISPLAY names no socket ($(wayland_socket "$WAYLAND_DISPLAY"))"
else
  display_problem="no display: neither DISPLAY nor WAYLAND_DISPLAY is set; run the demo on a desktop (or under Xvfb: Xvfb :77 & DISPLAY=:77 bash scripts/demo.sh)"
fi
# A Wayland desktop serves the window as well when its X display cannot.
if [ -n "$display_problem" ] && [ -n "${WAYLAND_DISPLAY:-}" ] &&
  [ -S "$(wayland_socket "$WAYLAND_DISPLAY")" ]; then
  echo "demo: $display_problem; the window uses Wayland ($WAYLAND_DISPLAY)"
  display_problem=""
  unset DISPLAY
fi
[ -z "$display_problem" ] || die "$display_problem"

# The private network, also before anything is built.
if [ "$(id -u)" -eq 0 ] || unshare --user --map-current-user --net true 2>/dev/null; then
  enter=(bash "$root/scripts/in-netns.sh")
elif command -v sudo >/dev/null; then
  echo "demo: this kernel lets no user make a user namespace (unshare -rn true fails);" \
    "the private network needs root, so sudo is asked for it"
  # sudo drops the display's variables; they are passed on explicitly.
  pass=()
  for v in DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR XAUTHORITY; do
    [ -z "${!v:-}" ] || pass+=("$v=${!v}")
  done
  [ -n "${XAUTHORITY:-}" ] || [ ! -f "$HOME/.Xauthority" ] || pass+=("XAUTHORITY=$HOME/.Xauthority")
  enter=(sudo env "${pass[@]}" bash "$root/scripts/in-netns.sh")
else
  die "the private network needs a user namespace (unshare -rn true fails here: $(unshare -rn true 2>&1 || true)), root, or sudo; none is available"
fi

bash "$root/scripts/setup.sh"
build=$root/build-demo
echo "demo: building the window Inbox with the server localhost into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DID_SERVER_HOST=localhost \
  -DID_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target Inbox >/dev/null

echo "demo: starting the private Dovecot and the window in a private network"
exec "${enter[@]}" bash "$root/scripts/demo.sh" --inside "$build/app/Inbox" "$(id -u)" "$(id -g)"
