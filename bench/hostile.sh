#!/usr/bin/env bash
# A hostile server's endless responses and a real mailbox of 100,000 messages, measured on two
# builds of inbox-count in turn (a build before a change and one after it), in a network
# namespace of its own with a private Dovecot (scripts/in-netns.sh, scripts/dovecot.sh):
#   - endless lines after SELECT, endless "* N EXISTS" after DONE (a watch stopped by SIGTERM
#     while the server streams) and one response of a million 200-byte lines, from a scripted
#     TLS server (bench/hostile.py): peak RSS (GNU time's %M), exit status, time, the last
#     error line; a watchdog (timeout --foreground -s KILL 8) kills a client after 8 s;
#   - numbers past 32 bits: a STATUS answer (inbox-count --status) and a pushed STATUS after
#     NOTIFY (inbox-count --watch INBOX Work), what is printed and the exit status;
#   - the unseen count of 100,000 messages (66,667 unseen) with ESEARCH in the capability list
#     and without it (Dovecot's imap_capability), beside Python's imaplib as a reference.
#
#   bench/hostile.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]      (as root; ROUNDS default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
rounds=${3:-3}
if [ "${ID_IN_NETNS:-}" != 1 ]; then exec "$root/scripts/in-netns.sh" "$0" "$before" "$after" "$rounds"; fi

dirs=()
stop_all() { for d in "${dirs[@]}"; do "$root/scripts/dovecot.sh" stop "$d" --clean >/dev/null 2>&1 || true; done; }
trap stop_all EXIT
start() { # DIR PORT [SETTING] -> a Dovecot with 100,000 messages for lara
  local dir=$1 port=$2
  shift 2
  local set=()
  [ $# -gt 0 ] && set=(--set "$1")
  "$root/scripts/dovecot.sh" start "$dir" --port "$port" --user lara:pw-lara "${set[@]}" >/dev/null
  python3 "$root/bench/hostile.py" maildir "$dir/home/lara/Maildir/cur" 100000
}
with=$(mktemp -d /tmp/id-hostile.XXXXXX)
without=$(mktemp -d /tmp/id-hostile.XXXXXX)
dirs=("$with" "$without")
start "$with" 993
start "$without" 994 "imap_capability = IMAP4rev1 LITERAL+ SASL-IR UIDPLUS IDLE"
cat "$with/ca.pem" "$without/ca.pem" >"$with/both-ca.pem"
export SSL_CERT_FILE="$with/both-ca.pem"
python3 "$root/bench/hostile.py" run "$before/cli/inbox-count" "$after/cli/inbox-count" "$rounds" \
  "$with" 993 994
