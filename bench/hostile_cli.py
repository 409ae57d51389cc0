#!/usr/bin/env python3
"""inbox-count against a hostile scripted server and slow password commands: two builds side by
side in one run (each case takes one build, then the other), against a small TLS IMAP server of
its own on loopback (Python's ssl, a CA and certificate made with the openssl command).

  bench/hostile_cli.py BEFORE_TOOL AFTER_TOOL [ROUNDS]    (e.g. an older build's inbox-count first)

1. a refusal of LOGIN or SELECT whose text holds ESC sequences, NUL, BEL, BS, DEL, a C1 control
   and U+202E: the raw control bytes that reach standard error and standard output, and how many
   times the text is printed, in a count and in a watch;
2. a NUL in the password command's line: the LOGIN lines the server receives;
3. the time a count takes with --password-command 'echo pw; sleep 60', ROUNDS times (default 2);
4. --password-command 'sleep 60' with --timeout 5: the time until the tool ends.
"""
import os, socket, ssl, subprocess, sys, tempfile, threading, time

before, after = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
work = tempfile.mkdtemp(prefix="cli-bench-")

def sh(*args):
    subprocess.run(args, check=True, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
   "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=bench CA")
sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
   "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
with open(os.path.join(work, "ext"), "w") as f:
    f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
sh("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
   "-CAcreateserial", "-out", "srv.pem", "-days", "2", "-extfile", "ext")

class Server:
    """Greets, answers LOGIN (or refuses what refuse names with text), SELECT with 3 messages."""
    def __init__(self, refuse=b"", text=b""):
        self.refuse, self.text, self.logins = refuse, text, []
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(os.path.join(work, "srv.pem"), os.path.join(work, "srv.key"))
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()
    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()
    def serve(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
            conn.sendall(b"* OK ready\r\n")
            f = conn.makefile("rb")
            for line in f:
                line = line.rstrip(b"\r\n")
                tag, _, rest = line.partition(b" ")
                cmd = rest.split(b" ")[0].upper()
                if cmd == b"LOGIN":
                    self.logins.append(line)
                if cmd == b"LOGOUT":
                    conn.sendall(b"* BYE bye\r\n" + tag + b" OK done\r\n")
                    break
                if cmd == self.refuse:
                    conn.sendall(tag + b" NO " + self.text + b"\r\n")
                elif cmd == b"SELECT":
                    conn.sendall(b"* 3 EXISTS\r\n" + tag + b" OK [READ-WRITE] done\r\n")
                elif cmd == b"LOGIN":
                    conn.sendall(tag + b" OK [CAPABILITY IMAP4rev1] done\r\n")
                else:
                    conn.sendall(tag + b" OK done\r\n")
            conn.close()
        except Exception:
            pass
    def close(self):
        self.sock.close()

env = dict(os.environ, SSL_CERT_FILE=os.path.join(work, "ca.pem"))

def run(tool, server, options, stdin=b"pw\n", limit=120):
    out = open(os.path.join(work, "out"), "w+b")
    err = open(os.path.join(work, "err"), "w+b")
    start = time.monotonic()
    p = subprocess.Popen([tool] + options + ["127.0.0.1", str(server.port), "alice"],
                         stdin=subprocess.PIPE, stdout=out, stderr=err, env=env)
    p.stdin.write(stdin); p.stdin.close()
    try:
        p.wait(limit)
    except subprocess.TimeoutExpired:
        p.kill(); p.wait()
    took = time.monotonic() - start
    out.seek(0); err.seek(0)
    return p.returncode, took, out.read(), err.read()

def raw_controls(data):
    """Bytes a terminal acts on: C0 but LF, DEL, and C1 (as UTF-8 C2 80..9F, or alone)."""
    n = sum(1 for b in data if (b < 0x20 and b != 0x0A) or b == 0x7F)
    n += sum(1 for i in range(len(data) - 1) if data[i] == 0xC2 and 0x80 <= data[i + 1] <= 0x9F)
    return n

HOSTILE = b"title\x1b]0;owned\x07\x1b[2J\x1b[31mred nul\x00here bs\x08\x08 del\x7f csi\xc2\x9b31m rlo\xe2\x80\xaetxt"
builds = [("before", before), ("after", after)]
print("machine:", os.uname().release, os.cpu_count(), "cores")

print("\n1. the server's refusal on standard error (raw control bytes; times the text is printed)")
for kind, refuse, opts in [("count, LOGIN refused", b"LOGIN", []),
                           ("watch, LOGIN refused", b"LOGIN", ["--watch"]),
                           ("watch, SELECT refused", b"SELECT", ["--watch", "--format", "json"])]:
    for name, tool in builds:
        s = Server(refuse, HOSTILE)
        rc, took, out, err = run(tool, s, opts)
        s.close()
        print(f"  {kind:24} {name:6} exit {rc}  raw controls {raw_controls(err):2}  "
              f"printed {err.count(b'title')}x  stdout raw controls {raw_controls(out)}  stderr {err!r}")

print("\n2. a NUL in the password command's line: LOGIN lines the server received")
for name, tool in builds:
    s = Server()
    rc, took, out, err = run(tool, s, ["--password-command", r"printf 'se\0cret\n'"])
    s.close()
    print(f"  {name:6} exit {rc}  LOGIN lines {len(s.logins)} {s.logins!r}  stderr {err!r}")

print("\n3. login delay with --password-command 'echo pw; sleep 60' (seconds until the count ends)")
for r in range(rounds):
    for name, tool in builds:
        s = Server()
        rc, took, out, err = run(tool, s, ["--password-command", "echo pw; sleep 60"])
        s.close()
        print(f"  round {r + 1} {name:6} exit {rc}  out {out!r}  {took:6.2f} s")

print("\n4. --password-command 'sleep 60' with --timeout 5 (seconds until the tool ends)")
for name, tool in builds:
    s = Server()
    rc, took, out, err = run(tool, s, ["--timeout", "5", "--password-command", "sleep 60"])
    s.close()
    print(f"  {name:6} exit {rc}  {took:6.2f} s  stderr {err!r}")
