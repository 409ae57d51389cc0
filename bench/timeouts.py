#!/usr/bin/env python3
"""How long inbox-count --timeout 3 takes to give up on servers that stop answering, and what it
says: two builds side by side, alternating in one run, against local servers of its own.

    python3 bench/timeouts.py BEFORE/inbox-count AFTER/inbox-count [rounds]

The servers (on 127.0.0.1, each connection on a thread of its own, held open until the client
closes): a listener that never answers TLS, a TLS server that never greets, one that greets and
never answers LOGIN, one that never answers SELECT; and a port that nothing listens on. The TLS
servers present a self-signed certificate for 127.0.0.1 that the tool trusts through
SSL_CERT_FILE. Then inbox-count --watch --timeout 3 against the first two: the seconds to the
first reason for stale figures on standard error (the watch is then ended with SIGINT). Prints,
per case and build, the median seconds, the exit status and the standard error.
"""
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


def make_certificate(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    return cert, key


def hold(conn):
    """Reads and drops until the client closes."""
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def serve(listener, handle):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def read_line(conn, pending):
    while b"\r\n" not in pending[0]:
        data = conn.recv(4096)
        if not data:
            raise EOFError
        pending[0] += data
    line, pending[0] = pending[0].split(b"\r\n", 1)
    return line.decode("ascii", "replace")


def imap_until(silent_at, context):
    """A TLS server that greets and answers soundly until the command silent_at."""
    def handle(raw):
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        if silent_at == "GREETING":
            return hold(conn)
        conn.sendall(b"* OK ready\r\n")
        pending = [b""]
        try:
            while True:
                line = read_line(conn, pending)
                tag, _, rest = line.partition(" ")
                command = rest.split(" ", 1)[0].upper()
                if command == silent_at:
                    return hold(conn)
                if command == "LOGIN":
                    conn.sendall(f"{tag} OK [CAPABILITY IMAP4rev1] done\r\n".encode())
                elif command == "LOGOUT":
                    conn.sendall(f"* BYE bye\r\n{tag} OK done\r\n".encode())
                    break
                else:
                    conn.sendall(f"{tag} OK done\r\n".encode())
        except (EOFError, OSError):
            pass
        conn.close()
    return handle


def listen(handle):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=serve, args=(listener, handle), daemon=True).start()
    return listener, listener.getsockname()[1]


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(tool, port, cert):
    env = dict(os.environ, SSL_CERT_FILE=cert)
    start = time.monotonic()
    done = subprocess.run([tool, "--timeout", "3", "127.0.0.1", str(port), "alice"],
                          input=b"secret\n", capture_output=True, env=env, timeout=120)
    took = time.monotonic() - start
    err = done.stderr.decode("utf-8", "replace").replace(f"127.0.0.1:{port}", "127.0.0.1:PORT")
    return took, done.returncode, err


def run_watch(tool, port, cert):
    """inbox-count --watch --timeout 3: the seconds to its first reason for stale figures."""
    env = dict(os.environ, SSL_CERT_FILE=cert)
    start = time.monotonic()
    watch = subprocess.Popen([tool, "--watch", "--timeout", "3", "127.0.0.1", str(port), "alice"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=env)
    watch.stdin.write(b"secret\n")
    watch.stdin.close()
    line = ""
    while True:
        line = watch.stderr.readline().decode("utf-8", "replace")
        if not line or "not connected yet" not in line:
            break
    took = time.monotonic() - start
    watch.send_signal(signal.SIGINT)
    try:
        watch.wait(timeout=10)
    except subprocess.TimeoutExpired:
        watch.kill()
        watch.wait()
    watch.stderr.close()
    return took, watch.returncode, line.replace(f"127.0.0.1:{port}", "127.0.0.1:PORT")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = {"before": sys.argv[1], "after": sys.argv[2]}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as folder:
        cert, key = make_certificate(folder)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        servers = [("listener that never answers TLS", listen(hold))]
        for name, silent_at in [("TLS server that never greets", "GREETING"),
                                ("never answers LOGIN", "LOGIN"),
                                ("never answers SELECT", "SELECT")]:
            servers.append((name, listen(imap_until(silent_at, context))))
        cases = [(name, port) for name, (_, port) in servers]
        cases.append(("closed port", closed_port()))
        watched = [("watch: " + name, port) for name, port in cases[:2]]
        results = {}
        for _ in range(rounds):
            for name, port in cases:
                for build, tool in builds.items():
                    results.setdefault((name, build), []).append(run(tool, port, cert))
            for name, port in watched:
                for build, tool in builds.items():
                    results.setdefault((name, build), []).append(run_watch(tool, port, cert))
        cases += watched
        for name, _ in cases:
            for build in builds:
                runs = results[(name, build)]
                took = statistics.median(r[0] for r in runs)
                status = sorted({r[1] for r in runs})
                errors = sorted({r[2] for r in runs})
                print(f"{name:41} {build:6} {took:6.3f} s  exit {status}  {errors!r}")


if __name__ == "__main__":
    main()
