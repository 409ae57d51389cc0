#!/usr/bin/env python3
"""What the user reads when the private Dovecot is stopped under inbox-count --watch: two builds
side by side, alternating in one run.

    python3 bench/bye_reason.py BEFORE/inbox-count AFTER/inbox-count [rounds]

Each round starts a private Dovecot (scripts/dovecot.sh, implicit TLS on 127.0.0.1:10993, one
user), runs inbox-count --watch --format json against it until the first fresh line, stops the
Dovecot master with SIGTERM as an administrator stops it, and takes the stale line's JSON error
and the first line on standard error; then the tool is ended with SIGINT and the Dovecot folder
removed. Prints, per build, each round's texts and the seconds from the stop to the stale line
(Dovecot's own delay before it says goodbye is most of it).
"""
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "dovecot.sh")
PORT = 10993


def dovecot(*args):
    subprocess.run(["bash", SCRIPT, *args], check=True, capture_output=True)


def next_line(stream, deadline):
    line = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            break
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        if byte == b"\n":
            return line.decode("utf-8", "replace")
        line += byte
    return None


def one_round(tool):
    folder = tempfile.mkdtemp(prefix="bye-reason-")
    try:
        dovecot("start", folder, "--address", "127.0.0.1", "--port", str(PORT),
                "--user", "alice:secret")
        dovecot("add-messages", folder, "alice", "2")
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(folder, "ca.pem"))
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen([tool, "--watch", "--format", "json", "127.0.0.1", str(PORT),
                                 "alice"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=err, env=env)
        proc.stdin.write(b"secret\n")
        proc.stdin.close()
        try:
            fresh = None
            deadline = time.monotonic() + 20
            while fresh is None:
                line = next_line(proc.stdout, deadline)
                if line is None:
                    return "no fresh line", "", None
                if not json.loads(line)["stale"]:
                    fresh = line
            with open(os.path.join(folder, "dovecot.pid")) as f:
                master = int(f.read().strip())
            stopped = time.monotonic()
            os.kill(master, signal.SIGTERM)
            deadline = stopped + 30
            while True:
                line = next_line(proc.stdout, deadline)
                if line is None:
                    return "no stale line", "", None
                value = json.loads(line)
                if value["stale"]:
                    seconds = time.monotonic() - stopped
                    break
            time.sleep(0.2)
            err.seek(0)
            first_err = err.read().decode("utf-8", "replace").split("\n")[0]
            return value.get("error"), first_err, seconds
        finally:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    finally:
        subprocess.run(["bash", SCRIPT, "stop", folder, "--clean"], capture_output=True)
        subprocess.run(["rm", "-rf", folder])


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = {"before": sys.argv[1], "after": sys.argv[2]}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    results = {name: [] for name in builds}
    for _ in range(rounds):
        for name, tool in builds.items():
            results[name].append(one_round(tool))
    for name, runs in results.items():
        print(f"{name}: {builds[name]}")
        for error, first_err, seconds in runs:
            took = f"{seconds:.1f} s" if seconds is not None else "-"
            print(f"  stale after {took}; JSON error: {error!r}")
            print(f"    standard error: {first_err!r}")


if __name__ == "__main__":
    main()
