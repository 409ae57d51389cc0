#!/usr/bin/env bash
# Runs a command in a private network namespace whose loopback is up, so that a test can hold
# fixed ports such as 993 without meeting anything else on the machine.
set -euo pipefail
if [ "${ID_IN_NETNS:-}" = 1 ]; then exec "$@"; fi
exec unshare --net -- env ID_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' in-netns "$@"
