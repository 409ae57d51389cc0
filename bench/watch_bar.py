#!/usr/bin/env python3
"""inbox-count --watch as a status bar runs it: two builds side by side in one run (each round
takes one build, then the other), against a small TLS IMAP server with IDLE of its own on loopback
(Python's ssl, a CA and certificate made with the openssl command).

  bench/watch_bar.py BEFORE_TOOL AFTER_TOOL [ROUNDS]    (e.g. an older build's inbox-count first)

1. the bar ends while the watch idles: the tool's standard output is a pipe, SIGPIPE inherited
   ignored (as a bar leaves it); once the server has seen IDLE the reader closes the pipe. The
   time from that close to the tool's exit (capped at 60 s, then it is killed), and whether
   LOGOUT reached the server; ROUNDS times (default 3);
2. a keyring still locked at the first logins: --format waybar with a password command that fails
   its first two runs: each line the bar is given in the first 15 s, with its time since the
   start, and the exit status if the tool ended.
"""
import json, os, signal, socket, ssl, subprocess, sys, tempfile, threading, time

before, after = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
work = tempfile.mkdtemp(prefix="bar-bench-")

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
    """Greets, answers LOGIN, SELECT (3 messages), SEARCH (2 unseen), IDLE and DONE, LOGOUT."""
    def __init__(self):
        self.commands, self.idling = [], threading.Event()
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
            idle_tag = b""
            for line in conn.makefile("rb"):
                line = line.rstrip(b"\r\n")
                tag, _, rest = line.partition(b" ")
                cmd = b"DONE" if tag.upper() == b"DONE" else rest.split(b" ")[0].upper()
                self.commands.append(cmd.decode())
                if cmd == b"LOGOUT":
                    conn.sendall(b"* BYE bye\r\n" + tag + b" OK done\r\n")
                    break
                if cmd == b"LOGIN":
                    conn.sendall(tag + b" OK [CAPABILITY IMAP4rev1 IDLE] done\r\n")
                elif cmd == b"SELECT":
                    conn.sendall(b"* 3 EXISTS\r\n" + tag + b" OK [READ-WRITE] done\r\n")
                elif cmd == b"SEARCH":
                    conn.sendall(b"* SEARCH 1 3\r\n" + tag + b" OK done\r\n")
                elif cmd == b"IDLE":
                    idle_tag = tag
                    conn.sendall(b"+ idling\r\n")
                    self.idling.set()
                elif cmd == b"DONE":
                    conn.sendall(idle_tag + b" OK done\r\n")
                else:
                    conn.sendall(tag + b" OK done\r\n")
            conn.close()
        except Exception:
            pass
    def close(self):
        self.sock.close()

env = dict(os.environ, SSL_CERT_FILE=os.path.join(work, "ca.pem"))

def pipe_closed(tool):
    server = Server()
    # restore_signals=False: the tool inherits this interpreter's SIGPIPE, which is ignored.
    p = subprocess.Popen([tool, "--watch", "--format", "waybar", "127.0.0.1", str(server.port),
                          "alice"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, restore_signals=False)
    p.stdin.write(b"pw\n")
    p.stdin.close()
    p.stdout.readline()
    server.idling.wait(20)
    time.sleep(0.3)
    p.stdout.close()
    closed = time.monotonic()
    try:
        status = p.wait(60)
        took = "%.3f s" % (time.monotonic() - closed)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        status, took = "killed", "no exit within 60 s"
    time.sleep(0.2)
    server.close()
    return took, status, "LOGOUT" in server.commands

def locked_keyring(tool):
    server = Server()
    state = tempfile.mkdtemp(dir=work)
    command = ("n=$(cat %s/runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > %s/runs; "
               "[ $n -le 2 ] && { echo 'keyring locked' >&2; exit 1; }; echo pw") % (state, state)
    start = time.monotonic()
    p = subprocess.Popen([tool, "--watch", "--format", "waybar", "--password-command", command,
                          "127.0.0.1", str(server.port), "alice"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    lines = []
    def read():
        for line in p.stdout:
            lines.append((time.monotonic() - start, line.decode().rstrip("\n")))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        status = p.wait(15)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGTERM)
        p.wait()
        status = "running after 15 s (ended with SIGTERM)"
    reader.join(2)
    server.close()
    shown = []
    for at, line in lines:
        v = json.loads(line)
        shown.append("%.2f s: text %s, class %s" % (at, v["text"], v["class"]))
    return status, shown

for name, tool in (("before", before), ("after", after)):
    print("%-6s %s" % (name, tool))
print("\n1. the pipe's reader closes while the watch idles (SIGPIPE ignored)")
for r in range(rounds):
    for name, tool in (("before", before), ("after", after)):
        took, status, logout = pipe_closed(tool)
        print("  round %d %-6s exit after %s (status %s), LOGOUT %s" %
              (r + 1, name, took, status, "reached the server" if logout else "never sent"))
print("\n2. a password command that fails its first two runs, --format waybar: what the bar shows")
for name, tool in (("before", before), ("after", after)):
    status, shown = locked_keyring(tool)
    print("  %-6s exit status %s; lines: %s" % (name, status, "; ".join(shown) or "none"))
