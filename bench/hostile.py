"""The measurements of bench/hostile.sh: a scripted TLS server that answers LOGIN, CAPABILITY,
SELECT, SEARCH and IDLE, then sends what the case asks for ever (or a million lines once), or
answers STATUS and NOTIFY with numbers past 32 bits; and the runs of two inbox-count builds
against it and against the private Dovecot, alternating.

  hostile.py maildir CUR COUNT            writes COUNT messages into a Maildir cur folder (every
                                          third seen), owned as the folder is
  hostile.py run BEFORE AFTER ROUNDS DOVECOT_DIR ESEARCH_PORT PLAIN_PORT
"""
import imaplib
import os
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WATCHDOG = 8


def maildir(cur, count):
    st = os.stat(cur)
    base = "%d.M1P%d" % (time.time(), os.getpid())
    for i in range(1, count + 1):
        name = os.path.join(cur, "%sQ%d.bench:2,%s" % (base, i, "S" if i % 3 == 0 else ""))
        with open(name, "w") as f:
            f.write("Subject: Message %d\nFrom: a@example.com\n\nBody %d.\n" % (i, i))
        os.chown(name, st.st_uid, st.st_gid)


class Server:
    """One TLS connection at a time; case says what follows which command."""

    def __init__(self, certdir, case):
        self.case = case
        self.ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ctx.load_cert_chain(os.path.join(certdir, "server.pem"),
                                 os.path.join(certdir, "server.key"))
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                raw, _ = self.sock.accept()
                conn = self.ctx.wrap_socket(raw, server_side=True)
                self.talk(conn)
            except (OSError, ssl.SSLError):
                pass

    def stream(self, conn, unit):
        block = unit * (65536 // len(unit) + 1)
        while True:
            conn.sendall(block)

    def talk(self, conn):
        f = conn.makefile("rb")
        conn.sendall(b"* OK ready\r\n")
        while True:
            line = f.readline()
            if not line:
                return
            tag, _, command = line.strip().partition(b" ")
            word = command.split(b" ")[0].upper()
            if word == b"LOGIN" and self.case == "notify":
                conn.sendall(tag + b" OK [CAPABILITY IMAP4rev1 IDLE NOTIFY] done\r\n")
            elif word == b"LOGIN":
                conn.sendall(tag + b" OK [CAPABILITY IMAP4rev1 IDLE] done\r\n")
            elif word == b"STATUS" and self.case == "status":
                conn.sendall(b"* STATUS INBOX (MESSAGES 4294967296 UNSEEN 123456789012345678)\r\n"
                             + tag + b" OK done\r\n")
            elif word == b"STATUS":
                name = command.split(b" ")[1]
                conn.sendall(b"* STATUS " + name + b" (MESSAGES 2 UNSEEN 1)\r\n" + tag + b" OK done\r\n")
            elif word == b"NOTIFY":
                # Pushed once the watch has its figures and waits for news.
                conn.sendall(tag + b" OK done\r\n")
                time.sleep(0.5)
                conn.sendall(b"* STATUS Work (MESSAGES 4294967296 UNSEEN 1)\r\n")
            elif word == b"CAPABILITY":
                conn.sendall(b"* CAPABILITY IMAP4rev1 IDLE\r\n" + tag + b" OK done\r\n")
            elif word == b"SELECT" and self.case == "select":
                self.stream(conn, b"* OK endless line after SELECT\r\n")
            elif word == b"SELECT" and self.case == "million":
                block = (b"* OK " + b"x" * 193 + b"\r\n") * 1000
                for _ in range(1000):
                    conn.sendall(block)
                conn.sendall(b"* 5 EXISTS\r\n" + tag + b" OK done\r\n")
            elif word == b"SELECT":
                conn.sendall(b"* 5 EXISTS\r\n" + tag + b" OK [READ-WRITE] done\r\n")
            elif word == b"SEARCH":
                conn.sendall(b"* SEARCH 1\r\n" + tag + b" OK done\r\n")
            elif word == b"IDLE" and self.case == "idle":
                conn.sendall(b"+ idling\r\n")
                f.readline()  # DONE
                self.stream(conn, b"* 7 EXISTS\r\n")
            elif word == b"IDLE":
                conn.sendall(b"+ idling\r\n")
                f.readline()  # DONE
                conn.sendall(tag + b" OK done\r\n")
            elif word == b"LOGOUT":
                conn.sendall(b"* BYE\r\n" + tag + b" OK done\r\n")
                return
            else:
                conn.sendall(tag + b" OK done\r\n")


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def run_client(argv, stdin=b"pw\n", term_after=None):
    """Outcome, peak RSS in MiB, seconds, last line of standard error, standard output.

    The client runs under GNU time and timeout (the watchdog), each of which forks it: a process
    that Python starts itself would inherit Python's own peak in its ru_maxrss at exec."""
    with tempfile.NamedTemporaryFile("r") as report:
        wrapped = ["/usr/bin/time", "-f", "%M", "-o", report.name,
                   "timeout", "--foreground", "-s", "KILL", str(WATCHDOG)] + argv
        began = time.monotonic()
        p = subprocess.Popen(wrapped, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        if term_after is not None:
            def term():
                # timeout passes SIGTERM on to the client.
                for watchdog in children(p.pid):
                    os.kill(watchdog, signal.SIGTERM)
            threading.Timer(term_after, term).start()
        out, err = p.communicate(stdin)
        seconds = time.monotonic() - began
        lines = report.read().strip().splitlines()
    rss = int(lines[-1]) / 1024.0
    outcome = "killed by the watchdog" if p.returncode == 137 else "exit %d" % p.returncode
    errors = err.decode(errors="replace").strip().splitlines()
    return outcome, rss, seconds, (errors[-1] if errors else ""), out


def imaplib_count(port):
    began = time.monotonic()
    m = imaplib.IMAP4_SSL("localhost", port, ssl_context=ssl.create_default_context())
    m.login("lara", "pw-lara")
    m.select("INBOX")
    _, data = m.search(None, "UNSEEN")
    m.logout()
    return len(data[0].split()), time.monotonic() - began


def main():
    if sys.argv[1] == "maildir":
        maildir(sys.argv[2], int(sys.argv[3]))
        return
    before, after, rounds, dovecot, esearch_port, plain_port = sys.argv[2:8]
    builds = [("before", before), ("after", after)]
    servers = {case: Server(dovecot, case)
               for case in ("select", "idle", "million", "status", "notify")}
    results = {}
    for r in range(int(rounds)):
        for name, exe in (builds if r % 2 == 0 else builds[::-1]):
            for case, server in servers.items():
                argv = [exe, "localhost", str(server.port), "u"]
                term = None
                if case == "idle":
                    argv[1:1] = ["--watch", "--format", "json"]
                    term = 1.0
                elif case == "status":
                    argv[1:1] = ["--status"]
                elif case == "notify":
                    argv[1:1] = ["--watch", "--format", "json"]
                    argv += ["INBOX", "Work"]
                    term = 2.0
                results.setdefault((case, name), []).append(run_client(argv, term_after=term))
            for label, port in (("with ESEARCH", esearch_port), ("without ESEARCH", plain_port)):
                run = run_client([exe, "--format", "json", "localhost", port, "lara"], b"pw-lara\n")
                results.setdefault(("count " + label, name), []).append(run)
        for label, port in (("with ESEARCH", esearch_port), ("without ESEARCH", plain_port)):
            results.setdefault(("count " + label, "imaplib"), []).append(imaplib_count(int(port)))
    print("case | build | outcome | peak RSS MiB (median, max) | seconds (median) | last line")
    for (case, name), runs in results.items():
        if name == "imaplib":
            print("%s | imaplib | %d unseen | - | %.2f | -" % (
                case, runs[0][0], statistics.median(x[1] for x in runs)))
            continue
        outcomes = sorted(set(x[0] for x in runs))
        rss = [x[1] for x in runs]
        output = runs[-1][4].decode(errors="replace").strip().splitlines()
        # The figures printed (for NOTIFY the last line of the mailbox whose STATUS is pushed),
        # else the last error line.
        printed = [line for line in output if "Work" in line] if case == "notify" else output
        text = runs[-1][3] if runs[-1][3] and not printed else (printed[-1] if printed else "")
        print("%s | %s | %s | %.1f, %.1f | %.2f | %s" % (
            case, name, ", ".join(outcomes), statistics.median(rss), max(rss),
            statistics.median(x[2] for x in runs), text[:160]))


if __name__ == "__main__":
    main()
