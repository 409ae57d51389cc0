#!/usr/bin/env python3
"""Measures inbox-count --watch against two hostile TLS servers on loopback:

  logins  a server that accepts the login, answers SELECT and SEARCH, then drops the session
          once IDLE begins: the logins it sees in WINDOW seconds;
  stop    a server that never answers DONE: the seconds from SIGINT to the exit (killed at CAP).

  watch_reconnect_stop.py TOOL [TOOL...] [--window S] [--cap S]

Each measure runs the tools in turn (alternating). A test CA and a localhost certificate are made
with the openssl command in a temporary folder; the tools trust it through SSL_CERT_FILE.
"""
import argparse, os, signal, socket, ssl, subprocess, sys, tempfile, threading, time


def make_certs(folder):
    def run(*args):
        subprocess.run(args, check=True, cwd=folder, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=bench CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "srv.crt", "-days", "2", "-extfile", "ext")


class Server:
    """One connection at a time; answers the watch's commands; drop or never answer DONE."""

    def __init__(self, folder, mode):
        self.mode, self.logins, self.stopping = mode, 0, False
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(os.path.join(folder, "srv.crt"), os.path.join(folder, "srv.key"))
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                raw, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.serve, args=(raw,), daemon=True).start()

    def serve(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
            f = conn.makefile("rwb", buffering=0)
            f.write(b"* OK ready\r\n")
            while True:
                line = f.readline()
                if not line:
                    return
                words = line.decode("latin-1").split()
                tag, cmd = (words + ["", ""])[:2]
                cmd = cmd.upper()
                if tag.upper() == "DONE":
                    if self.mode == "stop":
                        continue  # never answered
                    f.write(idle_tag + b" OK done\r\n")
                elif cmd == "LOGIN":
                    self.logins += 1
                    f.write(b"* CAPABILITY IMAP4rev1 IDLE\r\n" + tag.encode() + b" OK in\r\n")
                elif cmd == "SELECT":
                    f.write(b"* 3 EXISTS\r\n" + tag.encode() + b" OK [READ-WRITE] done\r\n")
                elif cmd == "SEARCH":
                    f.write(b"* SEARCH 1\r\n" + tag.encode() + b" OK done\r\n")
                elif cmd == "IDLE":
                    idle_tag = tag.encode()
                    f.write(b"+ idling\r\n")
                    if self.mode == "logins":
                        conn.close()
                        return
                elif cmd == "LOGOUT":
                    f.write(b"* BYE\r\n" + tag.encode() + b" OK\r\n")
                    return
                else:
                    f.write(tag.encode() + b" OK done\r\n")
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()

    def close(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


def start(tool, folder, port):
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(folder, "ca.crt"))
    return subprocess.Popen([tool, "--watch", "--format", "json", "127.0.0.1", str(port), "alice"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True)


def logins(tool, folder, window):
    server = Server(folder, "logins")
    proc = start(tool, folder, server.port)
    proc.stdin.write("pw\n")
    proc.stdin.close()
    time.sleep(window)
    count = server.logins
    proc.kill()
    proc.wait()
    server.close()
    return count


def stop_time(tool, folder, cap):
    server = Server(folder, "stop")
    proc = start(tool, folder, server.port)
    proc.stdin.write("pw\n")
    proc.stdin.close()
    proc.stdout.readline()  # the first, fresh line
    time.sleep(0.5)  # into IDLE
    began = time.monotonic()
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=cap)
        elapsed = "%.2f s" % (time.monotonic() - began)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        elapsed = "> %d s (killed)" % cap
    server.close()
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tools", nargs="+")
    parser.add_argument("--window", type=float, default=60)
    parser.add_argument("--cap", type=float, default=90)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        make_certs(folder)
        for tool in args.tools:
            print("logins in %g s  %-45s %d" % (args.window, tool, logins(tool, folder, args.window)),
                  flush=True)
        for tool in args.tools:
            print("SIGINT to exit  %-45s %s" % (tool, stop_time(tool, folder, args.cap)), flush=True)


if __name__ == "__main__":
    sys.exit(main())
