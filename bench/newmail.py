"""Driven by bench/newmail.sh: newmail.py CA DELIVERIES NAME:BINARY[:EXTRA] ...

Each watch: BINARY --watch --format waybar [EXTRA] 127.0.0.1 993 demo, its standard output read
in a thread of its own, each line stamped with time.monotonic() as it arrives; one imaplib
session APPENDs a message with a subject of its own and stamps its tagged OK the same way. Per
delivery and watch: the time to the first line whose text shows the new unseen count, and to
the first whose tooltip holds the subject. Rounds go over every watch, a random pause of 0.2 to
0.7 s before each delivery.

A watch whose EXTRA holds --notify runs on a session bus of its own with the recording
notification server PUSH_NOTIFY names (a bench_notify_server, as in bench/push.py): for it also
the time to the Notify call for the new message, and that call's lag behind the count line.
"""

import imaplib
import json
import os
import queue
import random
import ssl
import statistics
import subprocess
import sys
import threading
import time

from push import NotificationServer


class Watch:
    def __init__(self, described, ca):
        parts = described.split(":")
        self.name, binary = parts[0], parts[1]
        extra = parts[2:] if len(parts) > 2 else []
        args = [binary, "--watch", "--format", "waybar"] + extra + ["127.0.0.1", "993", "demo"]
        env = {"SSL_CERT_FILE": ca, "PATH": "/usr/bin:/bin"}
        self.server = None
        if "--notify" in extra:
            self.server = NotificationServer(os.environ["PUSH_NOTIFY"])
            env["DBUS_SESSION_BUS_ADDRESS"] = self.server.address
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, bufsize=0)
        self.proc.stdin.write(b"demo\n")
        self.proc.stdin.close()
        self.lines = queue.Queue()
        self.count, self.subject, self.later = [], [], []
        self.notified, self.notified_later = [], []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put((time.monotonic(), json.loads(raw)))

    # The Notify call for the message whose subject is given, on time.monotonic()'s clock (the
    # server stamps with the wall clock).
    def notify_stamp(self, subject, bound=30):
        at = self.server.wait_for(subject, time.time() + bound)
        if at is None:
            raise SystemExit("newmail.py: %s: no Notify for %s" % (self.name, subject))
        return at - (time.time() - time.monotonic())

    def wait(self, predicate, bound=30):
        return self.stamps([predicate], bound)[0]

    # The stamp of the first line that each predicate accepts.
    def stamps(self, predicates, bound=30):
        end = time.monotonic() + bound
        found = [None] * len(predicates)
        while None in found:
            stamp, line = self.lines.get(timeout=max(end - time.monotonic(), 0.01))
            for i, p in enumerate(predicates):
                if found[i] is None and p(line):
                    found[i] = stamp
        return found


def figures(values):
    ms = sorted(v * 1000 for v in values)
    return "median %7.2f ms  min %7.2f  max %7.2f" % (statistics.median(ms), ms[0], ms[-1])


def main():
    ca, deliveries, specs = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    context = ssl.create_default_context(cafile=ca)
    watches = [Watch(s, ca) for s in specs]
    for w in watches:
        w.wait(lambda line: line["text"] == "100")
    appender = imaplib.IMAP4_SSL("127.0.0.1", 993, ssl_context=context)
    appender.login("demo", "demo")
    unseen = 100
    for n in range(deliveries):
        for w in watches:
            time.sleep(random.uniform(0.2, 0.7))
            while not w.lines.empty():
                w.lines.get()
            subject = "delivery %d for %s" % (n, w.name)
            message = ("From: Bench <b@example.com>\r\nSubject: %s\r\n\r\nx\r\n" % subject).encode()
            appender.append("INBOX", None, None, message)
            ok = time.monotonic()
            unseen += 1
            # Every watch sees every delivery; the others' lines are drained before their turn.
            target = str(unseen)
            wanted = [lambda line: line["text"] == target]
            if "tooltip" in w.name:
                wanted.append(lambda line: subject in line["tooltip"])
            found = w.stamps(wanted)
            w.count.append(found[0] - ok)
            if len(found) > 1:
                w.subject.append(found[1] - ok)
                w.later.append(found[1] - found[0])
            if w.server:
                notified = w.notify_stamp(subject)
                w.notified.append(notified - ok)
                w.notified_later.append(notified - found[0])
    appender.logout()
    print("from the APPEND's OK, %d deliveries per watch, Dovecot with NOTIFY on loopback:" % deliveries)
    for w in watches:
        print("  %-14s count line   %s" % (w.name, figures(w.count)))
        if w.subject:
            print("  %-14s subject line %s" % (w.name, figures(w.subject)))
            print("  %-14s subject after the count line: %s" % (w.name, figures(w.later)))
        if w.notified:
            print("  %-14s Notify call  %s" % (w.name, figures(w.notified)))
            print("  %-14s Notify after the count line: %s" % (w.name, figures(w.notified_later)))
        w.proc.terminate()
        w.proc.wait(timeout=10)
        if w.server:
            w.server.stop()


if __name__ == "__main__":
    main()
