#!/usr/bin/env bash
# Runs a command in a private network namespace whose loopback is up, so that a script can hold
# fixed ports such as 993 without meeting anything else on the machine.
#
# As root it only leaves the machine's network. As any other user (where the kernel allows
# unprivileged user namespaces) it makes a user namespace that maps that user to itself, sets up
# the network with the rights held there (loopback up, every port open to unprivileged binding)
# and runs the command as that user without them.
set -euo pipefail
if [ "${ID_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
export PATH="$PATH:/usr/sbin:/sbin"
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- env ID_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' in-netns "$@"
fi
exec unshare --user --map-current-user --net --keep-caps -- env ID_IN_NETNS=1 bash -c '
  ip link set lo up && echo 0 >/proc/sys/net/ipv4/ip_unprivileged_port_start &&
  exec setpriv --inh-caps=-all --ambient-caps=-all -- "$@"' in-netns "$@"
