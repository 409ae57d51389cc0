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
    "empty-literal": ["FETCH", "", "* 2 FETCH (FLAGS (\\Seen \\Recent) RFC822 {0}", ")"],
    "negative-literal": ["FETCH", "", "* 2 FETCH (RFC822 {-1}", ")"],
    "flags-own-line": ["FETCH", "", "* 3 FETCH (RFC822 {44}", ")", "3 FETCH (FLAGS (\\Seen \\Recent))",
                       "* 3 FETCH (UID 9 FLAGS ())", "4 FETCH (FLAGS (\\Deleted))",
                       "3 FETCH (BODY[] {5} FLAGS (\\Draft))"],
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
    "retrieve-header": (4, 0, 0, b"* 1 FETCH (RFC822.HEADER {12}\r\nSubject: x\r\n UID 7)\r\nC1 OK done\r\n"),
    "retrieve-message": (4, 3, 1, b"* 1 FETCH (FLAGS (\\Seen) RFC822 {25}\r\nSubject: x\r\n\r\nbody line\r\n)\r\nC1 OK done\r\n"),
    "retrieve-unsolicited": (4, 0, 1, b"* 1 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (RFC822 {4}\r\nab\r\n UID 3)\r\nC1 OK done\r\n"),
    "retrieve-nil": (4, 0, 1, b"* 1 FETCH (RFC822 NIL)\r\nC1 OK done\r\n"),
    "retrieve-all": (4, 0, 2, b"* 1 FETCH (RFC822.HEADER {3}\r\nA:b)\r\nC1 OK done\r\n"),
    "header-fields": (4, 0, 0xF0, b"* 2 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (UID 5 FLAGS () "
                      b"BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {20}\r\nSubject: C1 OK x\r\n\r\n)\r\n"
                      b"* 3 FETCH (BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {3}\r\nA:b UID 9 BODY[TEXT] {2}\r\nxy)"
                      b"\r\n* 4 FETCH (UID 5 BODY[HEADER.FIELDS (FROM SUBJECT DATE)] NIL)\r\nC1 OK done\r\n"),
    # Literals wherever they come: their bytes look like lines, tags and status words.
    "greeting-literal": (0, 0, 0, b"* X-NOTE {16}\r\n* PREAUTH fake\r\n\r\n* OK real\r\n"),
    "select-literal-tagged": (3, 0, 0, GREETING + b"* 1 FETCH (BODY[] {24}\r\nC1 OK SELECT completed\r\n)\r\n* 23 EXISTS\r\nC1 OK done\r\n"),
    "select-literal-exists": (3, 3, 0, GREETING + b"* 1 FETCH (BODY[] {25}\r\n* 99 EXISTS\r\nC1 OK done\r\n FLAGS ())\r\n* 23 EXISTS\r\nC1 OK done\r\n"),
    "two-literals": (1, 2, 0, GREETING + b"* 1 FETCH (BODY[1] {7}\r\nC1 OK a BODY[2] {0}\r\n)\r\nC1 OK done\r\n"),
    "logout-literal": (1, 0, 2, GREETING + b"* BYE {14}\r\nC1 OK pretend\r\n\r\nC1 OK done\r\n"),
    "literal-2-32": (1, 0, 0, GREETING + b"* 1 FETCH (BODY[] {4294967296}\r\n* 99 EXISTS\r\nC1 OK done\r\n"),
    "literal-2-64": (1, 0, 0, GREETING + b"* 1 FETCH (BODY[] {18446744073709551615}\r\n* 99 EXISTS\r\nC1 OK done\r\n"),
    "literal-above-line-limit": (1, 0, 0, GREETING + b"* 1 FETCH (BODY[] {20000}\r\n" + b"x" * 20000 + b")\r\nC1 OK done\r\n"),
    "line-at-the-limit": (1, 0, 0, GREETING + b"* " + b"x" * 16390 + b"\r\nC1 OK done\r\n"),
    "continuation-bare": (1, 0, 1, GREETING + b"* 1 FETCH (X {3}\r\n+ x)\r\n+\r\nC1 NO done\r\n"),
}
# The unseen count (mode 5): SEARCH of any length, or ESEARCH's count (odd command index).
SEARCH_LONG = b"* SEARCH" + b"".join(b" %d" % (i * 3) for i in range(1, 6668)) + b"\r\n"
EXCHANGE.update({
    "count-search": (5, 0, 0, b"* SEARCH 2 5 7\r\n* 3 EXISTS\r\n* SEARCH 9\r\nC1 OK done\r\n"),
    "count-search-long": (5, 7, 0, SEARCH_LONG + b"C1 OK done\r\n"),
    "count-search-limit": (5, 0x20, 0, b"* SEARCH" + b" 1" * 100 + b"\r\nC1 OK done\r\n"),
    "count-search-past-32-bits": (5, 0, 0, b"* SEARCH 4294967296\r\nC1 OK done\r\n"),
    "count-esearch": (5, 0, 1, b'* ESEARCH (TAG "C1") COUNT 6667\r\nC1 OK done\r\n'),
    "count-esearch-other-tag": (5, 3, 1, b'* ESEARCH (TAG "C9") COUNT 1\r\nC1 OK done\r\n'),
    "count-esearch-as-search": (5, 0, 1, b"* SEARCH 4 8\r\nC1 OK done\r\n"),
    "exists-past-32-bits": (1, 0, 0, GREETING + b"* 4294967296 EXISTS\r\nC1 OK done\r\n"),
})
# IDLE with the recount behind DONE (mode 6): SEARCH C2 (ESEARCH with an odd command index; none
# with bit 1), STATUS Work and More; the answers in order, out of order, refused, cut by a BYE.
RECOUNT_STATUS = b"* STATUS Work (MESSAGES 3 UNSEEN 1)\r\nC3 OK done\r\n* STATUS More (MESSAGES 0 UNSEEN 0)\r\nC4 OK done\r\n"
EXCHANGE.update({
    "recount": (6, 0, 0, b"+ idling\r\n* 4 EXISTS\r\nC1 OK idle done\r\n* SEARCH 1 4\r\nC2 OK done\r\n" + RECOUNT_STATUS),
    "recount-pieces": (6, 3, 1, b"+ idling\r\nC1 OK idle done\r\n* ESEARCH (TAG \"C2\") COUNT 2\r\nC2 OK done\r\n" + RECOUNT_STATUS),
    "recount-out-of-order": (6, 0, 0, b"+ idling\r\nC1 OK idle done\r\n" + RECOUNT_STATUS + b"* SEARCH 2\r\n* OK [ALERT] late\r\nC2 OK done\r\n"),
    "recount-refused": (6, 1, 2, b"+ idling\r\nC1 OK idle done\r\nC3 NO [NONEXISTENT] no More\r\n* STATUS Work (MESSAGES 1)\r\nC2 NO no Work\r\n"),
    "recount-bye": (6, 0, 0, b"+ idling\r\nC1 OK idle done\r\n* SEARCH 1\r\n* BYE going\r\n"),
    "recount-idle-refused": (6, 0, 0, b"C1 BAD no idle\r\n"),
    "recount-unknown-tag": (6, 0, 2, b"+ idling\r\nC1 OK idle done\r\nC9 OK what\r\n"),
})
# The drain: bytes after the greeting wait when the command is sent (greeting length covers them).
DRAIN = GREETING + b"* 1 FETCH (BODY[] {12}\r\nC1 OK fake\r\n)\r\n"
EXCHANGE["drain-literal"] = (1, 0, 0, DRAIN + b"C1 OK real\r\n", len(DRAIN))

MULTIPART = [
    "From: a@example.org", "Subject: =?utf-8?Q?r=C3=A9sum=C3=A9?=",
    'Content-Type: multipart/mixed; boundary="outer"', "", "This is a MIME message.", "--outer",
    "Content-Type: multipart/alternative;", " boundary=inner", "", "--inner",
    "Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: quoted-printable",
    "X-Part: plain", "", "Caf=E9", "..dotted", "--inner", "Content-Type: text/html; charset=utf-8",
    "", "<p>caf\xc3\xa9</p>", "--inner--", "inner epilogue is dropped", "--outer",
    'Content-Type: application/octet-stream; name="type-name.bin"',
    'Content-Disposition: attachment; filename="disp-name.bin"',
    "Content-Transfer-Encoding: base64", "Content-ID: <att@x>", "", "AAEC/w==", "--outer",
    "Content-Type: text/plain", "Content-Disposition: attachment; filename=notes.txt", "",
    "attached text", "--outer--", "epilogue",
]

# Options byte (bit 0 header only, bit 1 no decoding, bit 2 attachments in memory), then bytes.
MESSAGE = {
    "plain": (0, ["Subject: dots", "From: a@example.org", "", ".", "..two", ".one", "", "last"]),
    "headers-only": (1, ["Subject: s", "", "body"]),
    "lf-only": (0, None, b"Subject: s\nX: y\n\nbody\n"),
    "koi8": (0, ["Content-Type: text/plain; charset=koi8-r", "", "\xf0\xd2\xc9\xd7\xc5\xd4"]),
    "no-decode": (2, ["Content-Type: multipart/mixed; boundary=b", "", "--b",
                      "Content-Type: text/plain", "", "caf\xe9", "..x", "--b--"]),
    "qp": (0, ["Content-Type: text/plain; charset=iso-8859-1",
               "Content-Transfer-Encoding: quoted-printable", "", "caf=E9 cr=", "=E8me", "end"]),
    "base64-text": (0, ["Content-Type: text/plain; charset=utf-8",
                        "Content-Transfer-Encoding: base64", "", "w6lsw6h2ZQ=="]),
    "multipart": (0, MULTIPART),
    "multipart-memory": (4, MULTIPART),
    "unclosed": (0, ["Content-Type: multipart/mixed; boundary=b", "", "--b",
                     "Content-Type: text/plain", "", "cut"]),
    "uuencode": (0, ["Subject: uu", "", "before", "begin 644 cat.txt", "#0V%T", "`", "end", "after"]),
    "addresses": (0, ['From: "Caf\xe9" <a@example.org>', "To: b@x, =?utf-8?Q?C=C3=A9?= <c@y>",
                      "Date: Mon, 21 Dec 2026 09:44:30 +0000", "", "b"]),
}

# Piece size, then text for every decoder.
CODERS = {
    "base64": "SGVs\r\nbG8hSGk=SGk=SGVsbG8",
    "base64-junk": "SG Vs*bG 8h/w==AAECAwQF",
    "qp": "caf=C3=A9 soft break=\nbad =ZZ and =4   \n=",
    "uu": "#0V%T\n&:&5L;&\\A\n`",
    "words": "=?UTF-8?B?4oI=?= =?UTF-8?B?rA==?= Re: =?koi8-r?B?8NLJ18XU?= =?utf-8*en?Q?lang?=",
    "q": "a_b=3F=C3=A9",
}

# Header values for the tokenizer and the parsers on it: addresses, parameters, encoded words,
# dates, and the malformed forms of each.
HEADER_TOKENS = {
    "addresses": '"Doe, \\"J\\"" <j@x.org> (work (main)), team: a@[1.2.3.4], <@r:b@c>;',
    "params": 'text/plain; charset="utf-8"; name*0*=utf-8\'\'%E2%82; name*1="\\"x;y"',
    "words": "=?utf-8?q?a?= =?UTF-8?B?w6k=?=x =?bad?z?y?= (c) \"q\"",
    "date": "Tue, 1 Jul 2003 10:52:37 +0200 (CEST)",
    "malformed": '"open (never [x\\ =?a?q? <a@b "\\',
}

# Error challenges of the token mechanisms: what Dovecot sends, and JSON that tries the reader.
SASL_REFUSAL = {
    "oauthbearer": '{"status":"invalid_token"}',
    "xoauth2": '{"status":"401","schemes":"bearer","scope":"mail"}',
    "escapes": '{"status":"a\\"b\\\\c","x":[1,{"status":"no"}]}',
    "token-echo": '{"status":"ya29.fuzz-token"}',
}


# STATUS data lines, as STATUS and NOTIFY bring them, and SEARCH answers.
STATUS_DATA = {
    "dovecot": ["STATUS Work (MESSAGES 2 UIDNEXT 3 UNSEEN 2)"],
    "notify": ["STATUS Work (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 1797869709 UNSEEN 0 HIGHESTMODSEQ 1)"],
    "quoted": ['STATUS "My \\"Mail\\\\" (MESSAGES 1 RECENT 0)'],
    "literal": ["STATUS {7}\r\nA (B) C (MESSAGES 4)"],
    "utf7": ["STATUS &AOQ-rger (UNSEEN 1 MESSAGES 5)"],
    "search": ["SEARCH 2 5 7", "SEARCH"],
    "search-long": ["SEARCH" + "".join(" %d" % (i * 3) for i in range(1, 6668))],
    "search-hostile": ["SEARCH 1 4294967295", "SEARCH 4294967296", "SEARCH 2 x", "SEARCH\t3"],
    "esearch": ['ESEARCH (TAG "C5") COUNT 6667', 'ESEARCH (TAG "C5") UID MIN 2 COUNT 3 MAX 9',
                'ESEARCH (TAG "C4") COUNT 1', 'ESEARCH (TAG "C5")', "ESEARCH COUNT 4294967296"],
    "past-32-bits": ["STATUS INBOX (MESSAGES 4294967296)", "STATUS INBOX (UNSEEN 123456789012345678)"],
}

# inbox-count's texts: the first byte chooses the figures (bit 0 stale), the mailbox runs to the
# first LF, the error is the rest.
OUTPUT = {
    "fresh": (0x28, b"INBOX"),
    "stale": (0x29, b"INBOX\nh:993: Socket Error # 111\nConnection refused"),
    "escape-sequences": (0x29, b"Work\n\x1b]0;owned\x07\x1b[2J\x1b[31mred\x1b[0m"),
    "nul-bell-backspace": (0x2B, b"a\x00b\nnul\x00 bel\x07 bs\x08\x08 del\x7f cr\r tab\t"),
    "c1-bidi": (0x29, "csi \u009b31m \u0085 \u202etxt.exe \u2066x\u2069 \u2028".encode()),
    "broken-utf8": (0x29, b"caf\xe9\n\xc0\x9b \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82"),
    "markup": (0x29, "Bills & <Receipts>\n<b>&amp;</b> \"q\" 'a' ü 日本 📬".encode()),
}

# Header fields as the header fields' fetch gives them; the first byte chooses UTF-8 header bytes
# (even) or UTF-16 code units for the cleaning (odd).
SENDER = {
    "plain": (0, b"From: Ann Example <ann@example.org>\r\nSubject: Lunch on Friday?\r\n\r\n"),
    "encoded-words": (0, b"From: =?UTF-8?Q?Zo=C3=AB_Example?= <zoe@example.org>\r\n"
                         b"Subject: =?utf-8?B?THVuY2ggb24gRnJpZGF5Pw==?=\r\n"),
    "latin1-folded": (0, b"From: =?ISO-8859-1?Q?J=F6rg?= <j@example.org>\r\n"
                         b"Subject: =?iso-8859-1?q?Gr=FC?=\r\n =?iso-8859-1?q?=DFe?=\r\n"),
    "controls-bidi": (0, b"From: =?UTF-8?Q?Bank=E2=80=AE=07?= <x@example.org>\r\n"
                         b"Subject: =?UTF-8?Q?pay=0D=0Anow=1B[31m=C2=9B_=E2=81=A6x=E2=81=A9?=\r\n"),
    "raw-8bit": (0, "From: Zoë <z@example.org>\r\nSubject: € \u202e 📧 ".encode() + b"\xff\xc0\r\n"),
    "long": (0, b"Subject: " + b"=?utf-8?b?8J+Tpw==?= " * 300 + b"\r\n"),
    "address-only": (0, b"From: <a@example.org> (comment), b@example.org\r\n"),
    "utf16-halves": (1, "a\U0001F4E7b".encode("utf-16-le") + b"\x3d\xd8x\x00\xe7\xdc"),
}


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Whole messages' bodies for the block decoders: lines of 76, padding in the middle, junk,
# escapes cut at the end of a line. The first byte gives the piece size.
BLOCK_DECODERS = {
    "base64-lines": (75, "SGVsbG8sIHdvcmxkIQ==\r\n" + "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\n" * 3),
    "base64-pieces": (2, "YWJj\r\nZGVm\r\nZw==\r\nYWI=YWJj\r\n!!QU*JD\r\n=Q==A"),
    "base64-carry": (5, "QUJ\nDRE\nV=G\n==\nQQ"),
    "qp-lines": (0, "caf=C3=A9 =3D soft=\r\n line \t\r\n=\r\n=4\r\n=zz=41=\n=0d=0A"),
    # Lines far longer than a piece: a base64 line without a break, quoted-printable escapes
    # and blanks in one line, a long run of blanks before its end.
    "base64-long-line": (63, "QUJD" * 25000 + "QQ=\r" + "QUJD" * 100),
    "qp-long-line": (16, "=41 \t=4=3d x" * 8000 + "=  \t\n" + "y" * 5000 + " " * 5000 + "\nz="),
}

# A message with base64, quoted-printable and uuencoded parts and a boundary line with blanks
# after it, read in pieces of 5 bytes the second time (bits 3 to 5), so every line is cut.
PIECES = ("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
          "--b\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n" + "QUJD" * 30 + "\r\n"
          "--b" + " " * 40 + "\r\nContent-Transfer-Encoding: quoted-printable\r\n"
          "Content-Disposition: attachment; filename=\"q.txt\"\r\n\r\n" + "=41 " * 20 +
          "=\r\nx\r\n--b\r\nContent-Transfer-Encoding: x-uuencode\r\n"
          "Content-Disposition: attachment; filename=\"u.bin\"\r\n\r\nbegin 644 u.bin\r\n"
          "#86)C" + "!" * 100 + "\r\n  end  \r\n--b--\r\n")

# Attachment names: the first byte's low bits say how many lines name files the folder holds;
# each further line is a Content-Disposition value (with a leading tab, a Content-Type value).
ATTACHMENT_NAMES = {
    "plain-twice": (0, ['attachment; filename="report.pdf"', 'attachment; filename="report.pdf"',
                        "attachment; filename=report.pdf"]),
    "taken-already": (2, ["report.pdf", "report (2).pdf", 'attachment; filename="report.pdf"',
                          'attachment; filename="report (2).pdf"']),
    "paths": (0, ['attachment; filename="../../etc/passwd"', 'attachment; filename="/etc/cron.d/x"',
                  'attachment; filename="C:\\\\x\\\\y.doc"', 'attachment; filename=".."',
                  'attachment; filename="dir/"']),
    "hidden-and-control": (0, ['attachment; filename=".bashrc"', 'attachment; filename=". .. .x"',
                               'attachment; filename="\x01evil\x7f.sh\r"',
                               'attachment; filename="   "']),
    "rfc2231": (0, ["attachment; filename*=utf-8''%2E%2E%2Fetc%2Fpasswd",
                    "attachment; filename*0*=utf-8''caf%C3%A9; filename*1=.txt",
                    "attachment; filename*=utf-8''%00x%2F"]),
    "encoded-words": (0, ['attachment; filename="=?utf-8?B?Li4vLmV2aWw=?="',
                          '\tapplication/pdf; name="=?utf-8?Q?a=2Fb=00c.pdf?="',
                          'attachment; filename="=?iso-8859-1?Q?=E9t=E9.txt?="']),
    "content-type-name": (0, ['\tapplication/pdf; name="x.pdf"', "\ttext/plain", "inline"]),
    "long": (0, ['attachment; filename="' + "\xc3\xa9" * 150 + '.pdf"',
                 'attachment; filename="' + "a" * 300 + '.txt"',
                 'attachment; filename="' + "a" * 300 + '.txt"']),
    "numbers-and-dots": (1, ["x.tar.gz", 'attachment; filename="x.tar.gz"',
                             'attachment; filename="x.tar.gz"', 'attachment; filename="noext"',
                             'attachment; filename="noext"', 'attachment; filename="a."']),
}


def main():
    for name, lines in REPLY.items():
        write("fuzz_reply", name, "\n".join(lines).encode("latin-1"))
    for name, lines in STATUS.items():
        write("fuzz_mailbox_status", name, "\n".join(lines).encode("latin-1"))
    for name, lines in STATUS_DATA.items():
        write("fuzz_status", name, "\n".join(lines).encode("latin-1"))
    for name, lines in FETCH.items():
        write("fuzz_fetch", name, "\n".join(lines).encode("latin-1"))
    for name, text in SASL_REFUSAL.items():
        write("fuzz_sasl_refusal", name, text.encode("latin-1"))
    for name, text in MUTF7.items():
        write("fuzz_mutf7", name, text.encode("utf-16-le"))
    for name, (mode, pieces, command, server, *length) in EXCHANGE.items():
        # The greeting mode reads only the greeting's bytes: all of them (up to 255) by default.
        greeting = len(GREETING) if mode in (1, 3) and server.startswith(GREETING) else 0
        if mode == 0:
            greeting = min(len(server), 255)
        if length:
            greeting = length[0]
        write("fuzz_exchange", name, struct.pack("BBBB", mode, pieces, command, greeting) + server)
    for name, (options, lines, *raw) in MESSAGE.items():
        body = raw[0] if raw else "".join(line + "\r\n" for line in lines).encode("latin-1")
        write("fuzz_message", name, bytes([options]) + body)
    for i, (name, text) in enumerate(CODERS.items()):
        write("fuzz_coders", name, bytes([i * 3]) + text.encode("latin-1"))
    for name, (piece, text) in BLOCK_DECODERS.items():
        write("fuzz_block_decoders", name, bytes([piece]) + text.encode("latin-1"))
    for name, (choice, text) in OUTPUT.items():
        write("fuzz_output", name, bytes([choice]) + text)
    for name, text in HEADER_TOKENS.items():
        write("fuzz_header_tokens", name, text.encode("latin-1"))
    write("fuzz_message", "pieces", bytes([4 | 4 << 3]) + PIECES.encode("latin-1"))
    for name, (choice, data) in SENDER.items():
        write("fuzz_sender", name, bytes([choice]) + data)
    for name, (existing, lines) in ATTACHMENT_NAMES.items():
        write("fuzz_attachment_names", name,
              bytes([existing]) + "\n".join(lines).encode("latin-1"))


if __name__ == "__main__":
    main()
