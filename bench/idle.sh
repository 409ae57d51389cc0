#!/usr/bin/env bash
# A watch left idling: memory, CPU time and wake-ups of bench_watch_idle (TIdMailboxWatch with an
# IDLE renewal every RENEWAL_MS, INBOX and Work watched) and, beside it, of inbox-count --watch
# --format json with its defaults (and of the inbox-count of each OTHER_BUILD_DIR, side by side
# with it), against a private Dovecot (127.0.0.1:993, a network namespace of its own) that lists
# NOTIFY and IDLE. All idle: nothing is delivered.
#
#   cmake -S . -B build-bench -DID_BUILD_BENCH=ON -DID_BUILD_TESTS=OFF -DID_BUILD_APP=OFF
#   cmake --build build-bench --target inbox-count bench_watch_idle
#   bench/idle.sh BUILD_DIR SECONDS OUT_DIR [RENEWAL_MS [OTHER_BUILD_DIR...]]
#   (as root; RENEWAL_MS defaults to 5000)
#
# Every 10 s it appends to OUT_DIR/samples.tsv a line per watch: wall seconds since the start,
# the watch, VmRSS in KiB (/proc/PID/status), utime+stime in seconds (/proc/PID/stat) and the
# voluntary context switches of all its threads (/proc/PID/task/*/status: each time a thread
# slept and something woke it). It ends
# after SECONDS, or at the next sample once OUT_DIR/stop exists; then stops both watches with
# SIGTERM, counts the IDLE commands each session sent from Dovecot's rawlog of the client's input
# (OUT_DIR/rawlog) and writes the summary to standard output and OUT_DIR/summary.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 3 ] || { sed -n 7,10p "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
seconds=$2
mkdir -p "$3"
out=$(cd "$3" && pwd)
renewal=${4:-5000}
others=()
for b in "${@:5}"; do
  [ -x "$b/cli/inbox-count" ] || { echo "idle.sh: build inbox-count in $b first" >&2; exit 1; }
  others+=("$(cd "$b" && pwd)")
done
for t in cli/inbox-count bench/bench_watch_idle; do
  [ -x "$build/$t" ] || { echo "idle.sh: build $(basename $t) in $build first" >&2; exit 1; }
done
if [ "${ID_IN_NETNS:-}" != 1 ]; then
  exec "$root/scripts/in-netns.sh" "$0" "$build" "$seconds" "$out" "$renewal" ${others[@]+"${others[@]}"}
fi

dir=$(mktemp -d /tmp/id-idle.XXXXXX)
pids=()
cleanup() {
  local p
  for p in ${pids[@]+"${pids[@]}"}; do kill -TERM "$p" 2>/dev/null || true; done
  "$root/scripts/dovecot.sh" stop "$dir" --clean >/dev/null 2>&1 || true
}
trap cleanup EXIT
rm -rf "$out/rawlog" "$out/stop"
mkdir -p "$out/rawlog"
"$root/scripts/dovecot.sh" start "$dir" --user demo:demo --set "rawlog_dir = $out/rawlog" >/dev/null
chown "$(sed -n 's/^uid=//p' "$dir/.dovecot-fixture"):$(sed -n 's/^gid=//p' "$dir/.dovecot-fixture")" \
  "$out/rawlog"
"$root/scripts/dovecot.sh" add-messages "$dir" demo 100 >/dev/null
"$root/scripts/dovecot.sh" add-messages "$dir" demo 10 --mailbox Work >/dev/null
export SSL_CERT_FILE="$dir/ca.pem"

echo demo | "$build/bench/bench_watch_idle" 127.0.0.1 993 demo "$renewal" INBOX Work \
  >"$out/bench_watch_idle.out" 2>"$out/bench_watch_idle.err" &
pids+=($!)
echo demo | "$build/cli/inbox-count" --watch --format json 127.0.0.1 993 demo INBOX Work \
  >"$out/inbox-count.out" 2>"$out/inbox-count.err" &
pids+=($!)
names=(bench_watch_idle inbox-count)
for b in ${others[@]+"${others[@]}"}; do
  name="inbox-count@$(basename "$(dirname "$b")")/$(basename "$b")"
  echo demo | "$b/cli/inbox-count" --watch --format json 127.0.0.1 993 demo INBOX Work \
    >"$out/${name//\//_}.out" 2>"$out/${name//\//_}.err" &
  pids+=($!)
  names+=("$name")
done

tick=$(getconf CLK_TCK)
start=$(date +%s)
printf 'seconds\twatch\trss_kib\tcpu_s\twakeups\n' >"$out/samples.tsv"
sample() {
  local i p now rss cpu wakeups
  now=$(($(date +%s) - start))
  for i in "${!pids[@]}"; do
    p=${pids[$i]}
    [ -r "/proc/$p/stat" ] || { echo "idle.sh: ${names[$i]} (pid $p) ended early" >&2; return 1; }
    rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$p/status")
    # Fields after the command name's closing parenthesis: utime and stime are the 12th and 13th.
    cpu=$(sed 's/^.*) //' "/proc/$p/stat" | awk -v t="$tick" '{ printf "%.2f", ($12 + $13) / t }')
    wakeups=$(cat /proc/"$p"/task/*/status 2>/dev/null |
      awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }')
    printf '%s\t%s\t%s\t%s\t%s\n' "$now" "${names[$i]}" "$rss" "$cpu" "$wakeups" \
      >>"$out/samples.tsv"
  done
}
sleep 2
sample
while [ $(($(date +%s) - start)) -lt "$seconds" ] && [ ! -e "$out/stop" ]; do
  sleep 10
  sample || break
done
for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()

python3 - "$out" "$renewal" <<'PY' | tee "$out/summary.txt"
import collections, glob, os, re, sys
out, renewal = sys.argv[1], int(sys.argv[2])
rows = collections.defaultdict(list)
with open(os.path.join(out, "samples.tsv")) as f:
    next(f)
    for line in f:
        t, name, rss, cpu, wakeups = line.split("\t")
        rows[name].append((int(t), int(rss), float(cpu), int(wakeups)))
print(f"{'watch':28} {'ran s':>6} {'samples':>7} {'RSS start':>10} {'end':>8} {'peak KiB':>9}"
      f" {'CPU s':>7} {'CPU %':>7} {'wake-ups/min':>12}")
for name, v in rows.items():
    wall = v[-1][0] - v[0][0]
    cpu = v[-1][2] - v[0][2]
    wakeups = 60 * (v[-1][3] - v[0][3]) / max(wall, 1)
    print(f"{name:28} {v[-1][0]:6d} {len(v):7d} {v[0][1]:10d} {v[-1][1]:8d} "
          f"{max(r[1] for r in v):9d} {cpu:7.2f} {100 * cpu / max(wall, 1):6.3f}% {wakeups:12.1f}")
# One rawlog pair per IMAP session; the client's input is the .in file, each line after a time
# stamp. The watch with the short
# renewal is the session with the most IDLE commands.
idles = []
for path in sorted(glob.glob(os.path.join(out, "rawlog", "*.in"))):
    text = open(path, "rb").read().decode("utf-8", "replace")
    idles.append((len(re.findall(r"^(?:[0-9.]+ )?\S+ IDLE\r?$", text, re.M)),
                  len(re.findall(r"^(?:[0-9.]+ )?DONE\r?$", text, re.M)), os.path.basename(path)))
for n, done, name in sorted(idles, reverse=True):
    print(f"session {name}: {n} IDLE, {done} DONE")
ran = max(v[-1][0] for v in rows.values())
print(f"IDLE renewals expected from bench_watch_idle at {renewal} ms over {ran} s: "
      f"about {ran * 1000 // renewal}")
PY
