#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the cases of the unit tests.

Run it again after adding a case here; files found by fuzzing (regression inputs) are kept
beside the seeds under names that start with "regress-" and are never touched by this script.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

SELECT_WORDS = "FLAGS OK EXISTS RECENT [READ-WRITE] [ALERT]"
SELECT_RESPONSE = [
    "* 17 EXISTS", "* 2 RECENT", "* OK [UNSEEN 8] Message 8 is first unseen",
    "* OK [UIDVALIDITY 901] UIDs valid", "* OK [UIDNEXT 431] Predicted next UID",
    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
    "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited",
    "C3 OK [READ-WRITE] SELECT completed",
]

REPLY = {
    "greeting": ["", "* OK [CAPABILITY IMAP4rev1] ready"],
    "select": [SELECT_WORDS] + SELECT_RESPONSE,
    "tagged-data": ["FLAGS OK", "* 3 EXISTS", "* FLAGS (\\Seen)", "C7 OK [READ-WRITE] done"],
    "refused": ["OK", "C2 NO login refused"],
    "bare-ok": ["", "OK"],
    "continuation": ["", "+ Ready for literal"],
    "preauth": ["", "* PREAUTH ready"],
    "bye": ["BYE", "* BYE logging out", "C9 OK done"],
    "empty-data-line": ["RECENT", "* 1 RECENT", "", "C3 OK done"],
    "trim": ["FLAGS", "*   FLAGS (\\Seen)\t", "C4 OK \t all  done \t"],
    "star-only-data": ["", "*", "C1 OK done"],
    "no-star": ["", "* 2 EXISTS", "+ more", "* 3 RECENT", "C1 OK done"],
    "star-one-word": ["", "* OK"],
    "tag-only": ["", "C41"],
    "tag-one-word": ["", "C5 OK"],
    "tag-lower-status": ["", "C5 ok done"],
    "lower-tag": ["", "c5 OK done"],
    "fetch": ["FETCH UID", "* 12 FETCH (FLAGS (\\Seen) UID 4827 RFC822 {1024}", "C1 OK done"],
    "crlf": ["OK", "* 1 EXISTS\r", "C1 OK done\r"],
}

STATUS = {
    "select": [line[2:] for line in SELECT_RESPONSE[:-1]],
    "access": ["OK [READ-WRITE] ok", "OK [READ-ONLY] ok", "OK [READ- WRITE ] ok"],
    "alert": ["OK [ALERT] System going down at noon", "OK [ALERT]", "NO [ALERT] quota"],
    "alert-exists": ["5 EXISTS", "OK [ALERT] Mailbox EXISTS soon", "3 RECENT"],
    "unseen-bad": ["2 RECENT", "OK [UNSEEN x]", "OK [UNSEEN 8"],
    "limits": ["2147483647 EXISTS", "-2147483648 RECENT", "2147483648 EXISTS"],
    "flags": ["FLAGS ()", "FLAGS (\\SEEN \\draft)", "FLAGS \\Seen) \\Draft", "FLAGS (\\Seen"],
    "uid": ["OK [UIDVALIDITY 3857529045] x", "OK [UIDNEXT  0431 ] y", "OK [UIDNEXT 431"],
}

# Expected command, requested items, the data line, then trailers.
FETCH = {
    "header": ["FETCH", "RFC822.HEADER", "* 1 FETCH (RFC822.HEADER {342}", " UID 77 FLAGS (\\Seen))"],
    "message": ["FETCH", "", "* 12 FETCH (FLAGS (\\Seen) UID 4827 RFC822 {1024}", ")"],
    "size": ["", "", "* 12 FETCH (FLAGS (\\Seen \\Answered) RFC822.SIZE 4482)"],
    "nil-literal": ["FETCH", "", "* 12 FETCH (RFC822 {NIL}", "FLAGS"],
    "body-nil": ["FETCH", "BODY[]", "* 4 FETCH (BODY[] NIL)"],
    "uid-alone": ["FETCH", "UID", "* 4 FETCH (UID)"],
    "lower-item": ["FETCH", "RFC822.HEADER", "* 4 FETCH (rfc822.header {10}"],
    "other-command": ["STORE", "RFC822.HEADER", "* 4 FETCH (RFC822.HEADER {10}"],
    "search": ["SEARCH", "", "* SEARCH 2 5 7"],
    "expunge": ["", "", "* 3 EXPUNGE"],
    "nested": ["FETCH", "FROM", "* 2 FETCH (FLAGS (\\Seen \\Deleted) BODY[HEADER.FIELDS (FROM)] {5}",
               "X (a (b c) d) Y", "(a (b)", "(\"a)\" b) \"open"],
    "bad-literal": ["FETCH", "", "* 1 FETCH (RFC822 {12x}"],
}

MUTF7 = {
    "ascii": "INBOX",
    "amp": "A&B",
    "umlaut": "Entw\u00fcrfe",
    "rfc": "~peter/mail/\u53f0\u5317/\u65e5\u672c\u8a9e",
    "run-then-amp": "\u00e9&",
    "tab": "a\tb",
    "surrogates": "\U0001F600",
    "three-units": "\u00e9\u00e9\u00e9",
    "already-encoded": "&AOk-",
}

# Mode, pieces, command, greeting length, then the server's bytes (see fuzz_exchange.cpp).
GREETING = b"* OK [CAPABILITY IMAP4rev1] ready\r\n"
SELECT_BYTES = "".join(line + "\r\n" for line in SELECT_RESPONSE).replace("C3", "C1").encode()
EXCHANGE = {
    "greeting": (0, 0, 0, GREETING),
    "greeting-bytewise": (0, 1, 0, GREETING),
    "greeting-preauth": (0, 0, 0, b"* PREAUTH ready\r\n"),
    "greeting-data-first": (0, 3, 0, b"* CAPABILITY IMAP4rev1\r\n\r\n* OK ready\r\n"),
    "greeting-star-ok": (0, 0, 0, b"* OK\r\n"),
    "capability": (1, 0, 0, GREETING + b"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nC1 OK done\r\n"),
    "login-refused": (1, 2, 1, GREETING + b"C1 NO login refused\r\n"),
    "logout": (1, 0, 2, GREETING + b"* BYE logging out\r\nC1 OK done\r\n"),
    "unexpected-bye": (1, 0, 4, GREETING + b"* 3 EXISTS\r\n* BYE idle\r\n"),
    "continuation": (1, 0, 3, GREETING + b"+ go ahead\r\n"),
    "prefix-tag": (1, 0, 0, GREETING + b"C12 OK done\r\n"),
    "drained": (1, 5, 0, GREETING + b"* 4 EXISTS\r\n" + b"C1 OK done\r\n"),
    "long-line": (1, 0x20, 0, GREETING + b"* " + b"x" * 70 + b"\r\nC1 OK done\r\n"),
    "select": (3, 0, 0, GREETING + SELECT_BYTES),
    "select-bytewise": (3, 1, 0, GREETING + SELECT_BYTES),
    "select-alert": (3, 0, 0, GREETING + b"* OK [ALERT] Mailbox EXISTS soon\r\nC1 OK done\r\n"),
    "fetch": (2, 0, 5, b"* 2 RECENT\r\n* 1 FETCH (RFC822.HEADER {12}\r\nSubject: x\r\n UID 7)\r\nC1 OK done\r\n"),
    "fetch-pieces": (2, 4, 5, b"* 1 FETCH (UID 9 RFC822 {5}\r\nhello)\r\nC1 OK done\r\n"),
}


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    for name, lines in REPLY.items():
        write("fuzz_reply", name, "\n".join(lines).encode("latin-1"))
    for name, lines in STATUS.items():
        write("fuzz_mailbox_status", name, "\n".join(lines).encode("latin-1"))
    for name, lines in FETCH.items():
        write("fuzz_fetch", name, "\n".join(lines).encode("latin-1"))
    for name, text in MUTF7.items():
        write("fuzz_mutf7", name, text.encode("utf-16-le"))
    for name, (mode, pieces, command, server) in EXCHANGE.items():
        greeting = len(GREETING) if mode in (1, 3) and server.startswith(GREETING) else 0
        write("fuzz_exchange", name, struct.pack("BBBB", mode, pieces, command, greeting) + server)


if __name__ == "__main__":
    main()
