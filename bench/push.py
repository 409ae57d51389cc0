"""Push latency of inbox-count --watch, driven by bench/push.sh (which gives the exact command).

  push.py INBOX_COUNT CA DELIVERIES INTERVAL NAME:PORT:MAILBOX,MAILBOX:TARGET,TARGET:RAWLOG[:ARGS[:BINARY]] ...

Per watch: inbox-count --watch --format json [--interval INTERVAL] [ARGS] 127.0.0.1 PORT demo
MAILBOX... (ARGS: more options, split at blanks; the interval goes to the watch named poll;
BINARY: an inbox-count of its own, so that two builds are measured side by side, their
deliveries alternating)
with its standard output read line by line in a thread of its own, each line time-stamped with
time.time() as it arrives; beside it an imaplib session that APPENDs one message at a time
to a TARGET mailbox and takes the time the same way once the tagged OK is read. The latency of a
delivery is the time from that OK to the first line showing the new count of TARGET. Rounds go
over every watch and target in turn, a random pause of 0.2 to 0.7 s before each delivery, so the
watches share the machine alike and a poll's phase is not fixed.

Dovecot's rawlog (RAWLOG, the server's rawlog_dir) stamps every line with the same clock
(CLOCK_REALTIME), so each latency splits in two: the server's part, from its APPEND OK to the
line that tells the watch (EXISTS or STATUS), and the client's, from that line to inbox-count's.
The rawlog stamps every line the watch sent with the time Dovecot read it, so the lines of one
write share a stamp: the round trips of a push to INBOX are the writes the watch made on INBOX's
session from the push line up to its next IDLE (DONE, and each command it waited for after it),
counted as distinct stamps.

With PUSH_DELAY_MS set, each watch connects through a relay that holds every piece of data that
long in each direction, in order (a link whose round trip is twice that), as a slow network would.

With PUSH_NOTIFY set to a bench_notify_server (bench/notify_server.cpp), each watch runs with
--notify on a session bus of its own with that recording notification server, which stamps every
Notify call with the same clock as it reads it; each delivery's subject is its own, so the
figures also give the time from the APPEND's OK to the Notify call for it, and from
inbox-count's line to that call.
"""

import imaplib
import glob
import json
import os
import re
import queue
import random
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

MESSAGE = (
    "From: Bench Sender <sender@example.com>\r\n"
    "To: demo <demo@example.com>\r\n"
    "Subject: %s\r\n"
    "\r\n"
    "One delivery.\r\n"
)


class NotificationServer:
    """A bench_notify_server: a private session bus and a recording notification server on it,
    each Notify call it reads as (time, summary, body) in a queue."""

    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise SystemExit("push.py: bench_notify_server gave no bus address")
        self.calls = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            at, summary, body = line.rstrip("\n").split("\t", 2)
            self.calls.put((float(at), summary, body))

    def wait_for(self, text, deadline):
        """The time of the first Notify call whose body holds TEXT, or None."""
        while True:
            try:
                at, _, body = self.calls.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                return None
            if text in body:
                return at

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class DelayRelay:
    """Listens on a port of its own and relays each connection to PORT, every piece of data held
    DELAY seconds before it is passed on, in the order it came."""

    def __init__(self, port, delay):
        self.target, self.delay = port, delay
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.target))
            for a, b in ((client, server), (server, client)):
                pieces = queue.Queue()
                threading.Thread(target=self._read, args=(a, pieces), daemon=True).start()
                threading.Thread(target=self._send, args=(b, pieces), daemon=True).start()

    @staticmethod
    def _read(source, pieces):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            pieces.put((time.monotonic(), data))
            if not data:
                return

    def _send(self, sink, pieces):
        while True:
            at, data = pieces.get()
            time.sleep(max(0.0, at + self.delay - time.monotonic()))
            try:
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
            except OSError:
                return


class Watch:
    def __init__(self, binary, ca, name, port, mailboxes, targets, interval, rawlog, extra,
                 delay=0.0, notify=None):
        self.name, self.port, self.mailboxes, self.targets = name, port, mailboxes, targets
        self.rawlog = rawlog
        self.delivered = []  # (target, messages after it, OK read, line read)
        self.notified = []  # (target, OK read, line read, Notify read)
        args = [binary, "--watch", "--format", "json"]
        env = {"SSL_CERT_FILE": ca, "PATH": "/usr/bin:/bin"}
        self.server = NotificationServer(notify) if notify else None
        if self.server:
            args.append("--notify")
            env["DBUS_SESSION_BUS_ADDRESS"] = self.server.address
        if interval:
            args += ["--interval", str(interval)]
        args += extra
        connect = DelayRelay(port, delay).port if delay > 0 else port
        args += ["127.0.0.1", str(connect), "demo"] + mailboxes
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, bufsize=0)
        self.proc.stdin.write(b"demo\n")
        self.proc.stdin.close()
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        context = ssl.create_default_context(cafile=ca)
        self.appender = imaplib.IMAP4_SSL("127.0.0.1", port, ssl_context=context)
        self.appender.login("demo", "demo")
        self.known = {}

    def _read(self):
        for line in self.proc.stdout:  # unbuffered pipe: each line as soon as it is written
            self.lines.put((time.time(), line))
        self.lines.put((time.time(), None))

    def wait_for(self, mailbox, messages, deadline):
        """The arrival time of the first line with MAILBOX at MESSAGES (fresh), or None."""
        while True:
            left = deadline - time.time()
            if left <= 0:
                return None
            try:
                at, line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                raise SystemExit(f"push.py: {self.name}: inbox-count ended")
            figures = json.loads(line)
            if not figures["stale"]:
                self.known[figures["mailbox"]] = figures["messages"]
            if figures["mailbox"] == mailbox and figures["messages"] == messages \
                    and not figures["stale"]:
                return at

    def start(self):
        """Reads until every mailbox has fresh figures."""
        deadline = time.time() + 30
        while any(m not in self.known for m in self.mailboxes):
            try:
                _, line = self.lines.get(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                raise SystemExit(f"push.py: {self.name}: no first figures within 30 s")
            if line is None:
                raise SystemExit(f"push.py: {self.name}: inbox-count ended")
            figures = json.loads(line)
            if not figures["stale"]:
                self.known[figures["mailbox"]] = figures["messages"]

    def deliver(self, mailbox, timeout):
        expected = self.known[mailbox] + 1
        subject = f"push latency {self.name} {len(self.delivered) + 1}"
        typ, data = self.appender.append(mailbox, None, None, (MESSAGE % subject).encode())
        done = time.time()
        if typ != "OK":
            raise SystemExit(f"push.py: APPEND to {mailbox} failed: {data}")
        at = self.wait_for(mailbox, expected, done + timeout)
        if at is None:
            raise SystemExit(f"push.py: {self.name}: no line for {mailbox} = {expected} "
                             f"within {timeout} s")
        self.known[mailbox] = expected
        self.delivered.append((mailbox, expected, done, at))
        if self.server:
            notified = self.server.wait_for(subject, done + timeout)
            if notified is None:
                raise SystemExit(f"push.py: {self.name}: no Notify for {subject} within {timeout} s")
            self.notified.append((mailbox, done, at, notified))
        return at - done

    def split(self):
        """Per delivery: (target, server part, client part) in seconds, from the rawlog."""
        watches, append = self._sessions()
        oks = [float(t) for t, line in append if re.match(r"\S+ OK \[APPENDUID", line)]
        result = []
        for k, (target, messages, _, at) in enumerate(self.delivered):
            sent = self._push_time(watches, target, messages)
            if sent is None or k >= len(oks):
                result.append((target, None, None))
            else:
                result.append((target, sent - oks[k], at - sent))
        return result

    def round_trips(self):
        """Per delivery to INBOX: the writes the watch made on INBOX's session from the push line
        to its next IDLE."""
        sent = self._sent_lines("INBOX")
        watches, _ = self._sessions()
        result = []
        for target, messages, _, _ in self.delivered:
            if target.upper() != "INBOX" or sent is None:
                continue
            at = self._push_time(watches, target, messages)
            if at is None:
                continue
            stamps = set()
            for t, line in sent:
                if float(t) < at:
                    continue
                if re.match(r"\S+ IDLE$", line.strip()):
                    break
                stamps.add(t)
            result.append(len(stamps))
        return result

    def _sent_lines(self, selected):
        """What the watch sent on the session that selected this mailbox: [(time, line)]."""
        for path in glob.glob(self.rawlog + "/*.in"):
            text = open(path, encoding="utf-8", errors="replace").read()
            if '"inbox-count"' in text and re.search(
                    rf" SELECT \"?{re.escape(selected)}\"?\r?$", text, re.M | re.I):
                return [line.split(" ", 1) for line in text.splitlines() if " " in line]
        return None

    def _sessions(self):
        """The watch's sessions as {selected mailbox: [(time, line)]} (one per session: a server
        without NOTIFY has one for each mailbox) and the appending session's lines."""
        watches, append = {}, []
        for path in glob.glob(self.rawlog + "/*.in"):
            text = open(path, encoding="utf-8", errors="replace").read()
            out = open(path[:-3] + ".out", encoding="utf-8", errors="replace").read()
            lines = [line.split(" ", 1) for line in out.splitlines() if " " in line]
            if '"inbox-count"' in text:
                selected = re.search(r" SELECT \"?([^\"\r\n]+?)\"?\r?$", text, re.M)
                watches[selected.group(1).upper() if selected else ""] = lines
            elif " APPEND " in text:
                append = lines
        return watches, append

    @staticmethod
    def _push_time(watches, target, messages):
        """When the server sent the line that told the watch of TARGET's MESSAGES-th message:
        EXISTS on the session that selected it, else a STATUS line on any session."""
        own = watches.get(target.upper())
        if own is not None:
            push, lines = re.compile(rf"\* {messages} EXISTS"), own
        else:
            push = re.compile(rf'\* STATUS "?{re.escape(target)}"? \(.*MESSAGES {messages}\b')
            lines = [line for session in watches.values() for line in session]
        return min((float(t) for t, line in lines if push.match(line)), default=None)

    def stop(self):
        self.appender.logout()
        self.proc.terminate()
        self.proc.wait(timeout=10)
        if self.server:
            self.server.stop()


def ms_figures(values):
    ms = [x * 1000 for x in values]
    return f"{statistics.median(ms):10.1f} {min(ms):8.1f} {max(ms):8.1f}"


def print_notified(watches):
    """With --notify: the Notify call's time after the APPEND's OK and after inbox-count's line."""
    rows = [(w.name, t, [n for n in w.notified if n[0] == t]) for w in watches for t in w.targets]
    rows = [r for r in rows if r[2]]
    if not rows:
        return
    print(f"{'watch':8} {'delivered to':12} {'n':>3} {'median ms':>10} {'min ms':>8} "
          f"{'max ms':>8}   (APPEND's tagged OK to the Notify call read by the server)")
    for name, target, n in rows:
        print(f"{name:8} {target:12} {len(n):3d} {ms_figures([x[3] - x[1] for x in n])}")
    print(f"{'watch':8} {'delivered to':12} {'n':>3} {'median ms':>10} {'min ms':>8} "
          f"{'max ms':>8}   (inbox-count's line to the Notify call)")
    for name, target, n in rows:
        print(f"{name:8} {target:12} {len(n):3d} {ms_figures([x[3] - x[2] for x in n])}")
    print("every delivery, line to Notify, ms:")
    for name, target, n in rows:
        print(f"  {name} {target}: " + " ".join(f"{(x[3] - x[2]) * 1000:.2f}" for x in n))


def main():
    binary, ca, deliveries, interval = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    watches = []
    delay = float(os.environ.get("PUSH_DELAY_MS", "0")) / 1000
    notify = os.environ.get("PUSH_NOTIFY")
    for described in sys.argv[5:]:
        name, port, mailboxes, targets, rawlog, *extra = described.split(":", 6)
        watches.append(Watch(extra[1] if len(extra) > 1 else binary, ca, name, int(port),
                             mailboxes.split(","), targets.split(","),
                             interval if name == "poll" else None, rawlog,
                             extra[0].split() if extra else [], delay, notify))
    for w in watches:
        w.start()
    results = {(w.name, t): [] for w in watches for t in w.targets}
    for r in range(deliveries):
        for w in watches:
            for t in w.targets:
                time.sleep(random.uniform(0.2, 0.7))
                results[(w.name, t)].append(w.deliver(t, float(interval) + 10))
    for w in watches:
        w.stop()
    print(f"{'watch':8} {'delivered to':12} {'n':>3} {'median ms':>10} {'min ms':>8} "
          f"{'max ms':>8}   (APPEND's tagged OK to inbox-count's line)")
    for (name, target), v in results.items():
        ms = [x * 1000 for x in v]
        print(f"{name:8} {target:12} {len(ms):3d} {statistics.median(ms):10.1f} "
              f"{min(ms):8.1f} {max(ms):8.1f}")
    print(f"{'watch':8} {'delivered to':12} {'server median':>13} {'max':>7} "
          f"{'client median':>13} {'max ms':>7}   (from Dovecot's rawlog: APPEND OK to the push "
          f"line, push line to inbox-count's line)")
    for w in watches:
        for t in w.targets:
            parts = [p for p in w.split() if p[0] == t and p[1] is not None]
            if not parts:
                print(f"{w.name:8} {t:12} (not found in the rawlog)")
                continue
            server = [p[1] * 1000 for p in parts]
            client = [p[2] * 1000 for p in parts]
            print(f"{w.name:8} {t:12} {statistics.median(server):13.1f} {max(server):7.1f} "
                  f"{statistics.median(client):13.1f} {max(client):7.1f}")
    print(f"{'watch':8} round trips per push to INBOX (writes from the push line to the next IDLE)")
    for w in watches:
        trips = w.round_trips()
        if trips:
            print(f"{w.name:8} median {statistics.median(trips):g}  min {min(trips)}  "
                  f"max {max(trips)}  n {len(trips)}")
    print("every delivery, ms:")
    for (name, target), v in results.items():
        print(f"  {name} {target}: " + " ".join(f"{x * 1000:.1f}" for x in v))
    print_notified(watches)


if __name__ == "__main__":
    main()
