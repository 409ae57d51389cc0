#!/usr/bin/env python3
"""A token introspection endpoint for the private Dovecot's OAuth 2.0 mode.

It knows a few fixed access tokens and answers Dovecot's introspection requests about them
(POST with the form body token=TOKEN, or GET with "Authorization: Bearer TOKEN"):

  active       200 {"active": true, "username": USER, "scope": "mail"}
  revoked      200 {"active": false}        (also for a token it does not know)
  unavailable  503, as a provider answers during an outage

The tokens file has one token a line: TOKEN USER STATE. Each request is logged to the log
file as one line: METHOD PATH TOKEN -> STATUS. The server binds to ADDRESS on a free port,
writes that port to PORT_FILE once it listens, and serves until it gets SIGTERM.

  oauth2_token_endpoint.py --tokens FILE --log FILE --port-file FILE [--address 127.0.0.1]
"""
import argparse
import http.server
import json
import os
import signal
import sys
import threading
import urllib.parse


def load_tokens(path):
    tokens = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) == 3:
                tokens[fields[0]] = (fields[1], fields[2])
    return tokens


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as Dovecot's HTTP client expects
    tokens = {}
    log_file = None
    log_lock = threading.Lock()

    def token_of_request(self):
        auth = self.headers.get("Authorization", "")
        if auth.lower().startswith("bearer "):
            return auth[7:].strip()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""
        form = urllib.parse.parse_qs(body)
        if "token" in form:
            return form["token"][0]
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        return query.get("token", query.get("access_token", [""]))[0]

    def answer(self, status, document):
        body = json.dumps(document).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_request(self):
        token = self.token_of_request()
        user, state = self.tokens.get(token, ("", "revoked"))
        if state == "active":
            status, document = 200, {"active": True, "username": user, "scope": "mail"}
        elif state == "unavailable":
            status, document = 503, {"error": "temporarily_unavailable"}
        else:
            status, document = 200, {"active": False}
        with self.log_lock:
            self.log_file.write("%s %s %s -> %d\n" % (self.command, self.path, token, status))
            self.log_file.flush()
        self.answer(status, document)

    do_GET = handle_request
    do_POST = handle_request

    def log_message(self, format, *args):
        pass  # requests are logged by handle_request, in the log file


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tokens", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    options = parser.parse_args()

    Handler.tokens = load_tokens(options.tokens)
    Handler.log_file = open(options.log, "a", encoding="utf-8")
    server = http.server.ThreadingHTTPServer((options.address, 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    # Written only once the socket listens, so a reader of the file can connect at once.
    temporary = options.port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(temporary, options.port_file)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
