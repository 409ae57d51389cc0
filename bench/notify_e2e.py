"""Deliveries for bench/notify_e2e.sh: notify_e2e.py CA PORT

Logs in as demo on 127.0.0.1 PORT over TLS and APPENDs to INBOX, a second apart so that each is a
change of its own: a plain message, one whose sender and subject are RFC 2047 encoded words, and
one whose subject holds markup; then six messages in one MULTIAPPEND command, one change, which
the notifier shows as one notification that counts them.
"""

import socket
import ssl
import sys
import time

PLAIN = ("Ann Example <ann@example.org>", "Minutes of Monday")
ENCODED = ("=?UTF-8?Q?Zo=C3=AB_Example?= <zoe@example.org>",
           "=?UTF-8?B?THVuY2ggb24gRnJpZGF5PyBDYWbDqSBhdCBub29u?=")
MARKUP = ("Mallory <mallory@example.org>", "<b>markup</b> & co")
SIX = [("%s Author <%s@example.org>" % (n, n.lower()), "Patch %d of 6" % (i + 1))
       for i, n in enumerate(["Ann", "Bob", "Cy", "Dee", "Eve", "Fay"])]


def message(sender, subject):
    return ("From: %s\r\nTo: demo <demo@example.org>\r\nSubject: %s\r\n"
            "Date: Sun, 03 Jan 2027 12:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nA delivery.\r\n"
            % (sender, subject)).encode()


class Session:
    def __init__(self, ca, port):
        context = ssl.create_default_context(cafile=ca)
        self.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                        server_hostname="127.0.0.1")
        self.file = self.sock.makefile("rb")
        self.file.readline()
        self.tag = 0
        self.command(b"LOGIN demo demo")

    def command(self, line):
        """Sends LINE (non-synchronising literals in it) and reads up to its tagged answer."""
        self.tag += 1
        tag = b"a%d" % self.tag
        self.sock.sendall(tag + b" " + line + b"\r\n")
        while True:
            answer = self.file.readline()
            if not answer:
                raise SystemExit("notify_e2e.py: the server closed the connection")
            if answer.startswith(tag + b" "):
                if not answer.startswith(tag + b" OK"):
                    raise SystemExit("notify_e2e.py: %r" % answer)
                return

    def append(self, messages):
        line = b"APPEND INBOX"
        for m in messages:
            line += b" {%d+}\r\n" % len(m) + m
        self.command(line)


def main():
    session = Session(sys.argv[1], int(sys.argv[2]))
    for sender, subject in (PLAIN, ENCODED, MARKUP):
        session.append([message(sender, subject)])
        print("delivered:", subject, flush=True)
        time.sleep(1)
    session.append([message(s, t) for s, t in SIX])
    print("delivered: six at once in one MULTIAPPEND", flush=True)
    session.command(b"LOGOUT")


if __name__ == "__main__":
    main()
