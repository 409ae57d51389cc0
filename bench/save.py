"""inbox-count --save-attachments of one large message, builds side by side.

  python3 bench/save.py [--kind names|longline] [--count N] [--mb M] [--runs R] TOOL...

A server of its own on loopback (implicit TLS with a certificate made for the run, trusted
through SSL_CERT_FILE) answers LOGIN, SELECT, the FETCH of message 1 and LOGOUT, and gives as
message 1 either N attachments all named "a.pdf" (--kind names, 10,000 by default) or one
attachment whose base64 (or with --coding quoted-printable, whose quoted-printable text) is a
single line of M MB (--kind longline, 50 by default). Each round
runs every TOOL in turn (say /work/base/build/cli/inbox-count and build/cli/inbox-count), each
into a fresh empty folder, and takes its wall time and its peak resident memory (GNU time's %M). It prints one line per run (with a digest of the files' names and bytes, the same for
every tool that saves the same files) and the best of each tool's runs.
"""

import argparse
import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time


def message_with_names(count):
    parts = [
        b"From: bench@example.com\r\nSubject: many names\r\nMIME-Version: 1.0\r\n"
        b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
    ]
    for _ in range(count):
        parts.append(
            b"--b\r\nContent-Type: application/pdf\r\n"
            b'Content-Disposition: attachment; filename="a.pdf"\r\n'
            b"Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
        )
    parts.append(b"--b--\r\n")
    return b"".join(parts)


def message_with_long_line(mb, coding):
    if coding == "base64":
        line = b"QUJD" * (mb * 1000 * 1000 // 4)
    else:
        line = b"A=3Dq " * (mb * 1000 * 1000 // 6)
    return (
        b"From: bench@example.com\r\nSubject: one long line\r\nMIME-Version: 1.0\r\n"
        b'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
        b"--b\r\nContent-Type: application/octet-stream\r\n"
        b'Content-Disposition: attachment; filename="long.bin"\r\n'
        b"Content-Transfer-Encoding: " + coding.encode() + b"\r\n\r\n" + line + b"\r\n--b--\r\n"
    )


def serve(listener, context, message):
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=session, args=(context, raw, message), daemon=True).start()


def session(context, raw, message):
    try:
        with context.wrap_socket(raw, server_side=True) as conn:
            conn.sendall(b"* OK ready\r\n")
            reader = conn.makefile("rb")
            for line in reader:
                tag, _, rest = line.decode("latin-1").rstrip("\r\n").partition(" ")
                word = rest.split(" ", 1)[0].upper()
                if word == "SELECT":
                    conn.sendall(b"* 1 EXISTS\r\n" + tag.encode() + b" OK [READ-WRITE] done\r\n")
                elif word == "FETCH":
                    conn.sendall(b"* 1 FETCH (BODY[] {%d}\r\n" % len(message))
                    conn.sendall(message)
                    conn.sendall(b")\r\n" + tag.encode() + b" OK done\r\n")
                elif word == "LOGOUT":
                    conn.sendall(b"* BYE bye\r\n" + tag.encode() + b" OK done\r\n")
                    return
                else:
                    conn.sendall(tag.encode() + b" OK done\r\n")
    except (OSError, ssl.SSLError):
        pass


def make_certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost", "-addext", "basicConstraints=critical,CA:TRUE"],
        check=True, capture_output=True)
    return key, cert


def run_tool(tool, port, cert):
    folder = tempfile.mkdtemp(prefix="save-bench-")
    try:
        env = dict(os.environ, SSL_CERT_FILE=cert)
        # GNU time starts the tool from a small process of its own: the peak of a child forked
        # straight from this one would count this process's memory (the message) too.
        figures = os.path.join(folder, ".figures")
        start = time.monotonic()
        proc = subprocess.run(
            ["/usr/bin/time", "-f", "%M", "-o", figures, tool, "--save-attachments", folder,
             "--message", "1", "localhost", str(port), "u"],
            input=b"secret\n", capture_output=True, env=env)
        seconds = time.monotonic() - start
        if proc.returncode != 0:
            raise SystemExit(f"{tool} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
        with open(figures) as f:
            kib = int(f.read().split()[-1])
        os.remove(figures)
        out = proc.stdout
        digest = hashlib.sha256()
        for name in sorted(os.listdir(folder)):
            digest.update(name.encode() + b"\0")
            with open(os.path.join(folder, name), "rb") as f:
                digest.update(hashlib.sha256(f.read()).digest())
        return seconds, kib / 1024, out.count(b"\n"), digest.hexdigest()[:16]
    finally:
        shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kind", choices=["names", "longline"], default="names")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--coding", choices=["base64", "quoted-printable"], default="base64")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("tools", nargs="+")
    args = parser.parse_args()
    message = message_with_names(args.count) if args.kind == "names" else message_with_long_line(args.mb, args.coding)
    work = tempfile.mkdtemp(prefix="save-bench-cert-")
    try:
        key, cert = make_certificate(work)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        threading.Thread(target=serve, args=(listener, context, message), daemon=True).start()
        print(f"message of {len(message)} bytes ({args.kind})")
        best = {tool: None for tool in args.tools}
        for round_ in range(args.runs):
            for tool in args.tools:
                seconds, mib, names, files = run_tool(tool, port, cert)
                print(f"round {round_ + 1} {tool}: {seconds:.3f} s, peak RSS {mib:.1f} MiB, "
                      f"{names} names printed, files {files}")
                if best[tool] is None or seconds < best[tool][0]:
                    best[tool] = (seconds, mib)
        for tool, (seconds, mib) in best.items():
            print(f"best {tool}: {seconds:.3f} s, peak RSS {mib:.1f} MiB")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
