/*
 * Runs TIdIMAP4 through whole exchanges with a scripted server in memory and checks the returned
 * status, LastReply, SessionState and the errors raised. Server queues bytes that may already wait
 * before a command, while Expect ties an answer to the exact line the client has to send first.
 * SendTaggedCommand drains what is waiting, writes the command and collects lines up to the one
 * that ends the response. Data lines matching the caller's expected words then land in Text, and
 * the tagged line's text and other kept lines in ExtraLines. Literals are read by their byte count
 * throughout, so the later tests hide fake status lines inside them.
 */
#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

using Strings = std::vector<std::string>;

// These words sort the lines of a SELECT answer. OK is among them, so an untagged OK line goes to
// Text. FETCH is not, which sends the FETCH lines of the literal tests to ExtraLines, and without
// BYE a goodbye raises.
const TStringList SelectWords{u"FLAGS", u"OK", u"EXISTS", u"RECENT", u"[READ-WRITE]", u"[ALERT]"};

// A connected client over a memory transcript.
class Exchange : public ::testing::Test {
 protected:
  Exchange() : script(client) { client.Connect(); }
  // The macro evaluates its message only on failure, so the first mismatch is not indexed when the
  // list is empty.
  ~Exchange() override { EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0]; }

  // Must stay above script: members are built in declaration order, and script's constructor takes
  // this client. Connect runs in the constructor body, once both exist.
  TIdIMAP4 client;
  ImapTranscript script;
};

TEST_F(Exchange, TaggedResponseFillsTheRecord) {
  script.Expect(
      "C3 SELECT \"INBOX\"",
      "* 3 EXISTS\r\n* FLAGS (\\Seen)\r\n* OK [UIDNEXT 4] next\r\nC3 OK [READ-WRITE] done\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C3", u"SELECT \"INBOX\"", SelectWords), u"OK");
  const TIdReplyIMAP4& r = client.LastReply();
  EXPECT_EQ(r.Code(), u"OK");
  EXPECT_EQ(r.ResponseTag(), u"C3");
  EXPECT_EQ(Lines(r.Text()), (Strings{"3 EXISTS", "FLAGS (\\Seen)", "OK [UIDNEXT 4] next"}));
  // The tagged line loses its tag and status word, which move to ResponseTag and Code; only the
  // rest is kept as text.
  EXPECT_EQ(Lines(r.ExtraLines()), (Strings{"[READ-WRITE] done"}));
}

TEST_F(Exchange, RefusalIsReturnedNotRaised) {
  script.Expect("C2 LOGIN \"u\" \"p\"", "C2 NO login refused\r\n");
  // A NO comes back as an ordinary result even though only OK was listed, so callers have to check
  // the returned status.
  EXPECT_EQ(client.SendTaggedCommand(u"C2", u"LOGIN \"u\" \"p\"", {u"OK"}), u"NO");
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"login refused"}));
}

TEST_F(Exchange, WaitingUnsolicitedLinesAreDrainedBeforeTheCommand) {
  // EXISTS is an expected word of the NOOP below, yet Text stays empty: lines that arrived before
  // the command was written are not part of its response.
  script.Server("* 4 EXISTS\r\n* 1 RECENT\r\n");
  script.Expect("C1 NOOP", "C1 OK done\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C1", u"NOOP", {u"EXISTS"}), u"OK");
  EXPECT_TRUE(client.LastReply().Text().Empty());
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"done"}));
}

TEST_F(Exchange, UnsolicitedLineAfterTheCommandBelongsToItsResponse) {
  script.Expect("C1 SELECT \"INBOX\"", "* 4 EXISTS\r\nC1 OK done\r\n");
  client.SendTaggedCommand(u"C1", u"SELECT \"INBOX\"", SelectWords);
  EXPECT_EQ(Lines(client.LastReply().Text()), (Strings{"4 EXISTS"}));
}

TEST_F(Exchange, DrainedByeLeavesTheCommandToFailOnTheClosedConnection) {
  script.Server("* BYE idle for too long\r\n");
  // The empty answer leaves nothing to read once the command is out, so the read meets the end of
  // the input. The drained BYE itself neither raises nor marks the session as dropped.
  script.Expect("C1 NOOP", "");
  ExpectRaises<EIdConnClosedGracefully>([&] { client.SendTaggedCommand(u"C1", u"NOOP", {}); },
                                        "Connection Closed Gracefully.");
  EXPECT_NE(client.SessionState, ssDroppedByServer);
}

TEST_F(Exchange, UnexpectedByeRaisesAndKeepsThePreviousReply) {
  script.Expect("C1 NOOP", "C1 OK first\r\n");
  client.SendTaggedCommand(u"C1", u"NOOP", {});
  // The BYE wins although a tagged OK follows it. LastReply is not replaced by this failed
  // response and still holds the text of C1.
  script.Expect("C2 SELECT \"INBOX\"", "* 3 EXISTS\r\n* BYE logging out\r\nC2 OK done\r\n");
  ExpectRaises<EIdDisconnectedProbablyIdledOut>(
      [&] { client.SendTaggedCommand(u"C2", u"SELECT \"INBOX\"", SelectWords); },
      "Server has gracefully disconnected you, possibly because the connection was idle "
      "for too long.");
  EXPECT_EQ(client.SessionState, ssDroppedByServer);
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"first"}));
}

TEST_F(Exchange, ByeIsExpectedByLogoutAndMatchedWithoutCase) {
  script.Expect("C9 LOGOUT", "* bye logging out\r\nC9 OK done\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C9", u"LOGOUT", {u"BYE"}), u"OK");
  // The server may spell BYE in any case, but the caller's list has to hold it in capitals: a
  // lower-case entry does not permit the line.
  script.Expect("C10 NOOP", "* Bye now\r\nC10 OK done\r\n");
  EXPECT_THROW(client.SendTaggedCommand(u"C10", u"NOOP", {u"bye"}),
               EIdDisconnectedProbablyIdledOut);
}

TEST_F(Exchange, ResetWhileWritingDropsTheSession) {
  client.SessionState = ssAuthenticated;
  // A connection reset during the write is passed on as it is and also moves the session to
  // ssDroppedByServer.
  script.IO().FailWrite = [] { throw EIdSocketError(ECONNRESET, u"Socket Error # 104\r\nreset"); };
  const auto error = Caught<EIdSocketError>([&] { client.SendTaggedCommand(u"C1", u"NOOP", {}); });
  ASSERT_TRUE(error) << "no error";
  EXPECT_EQ(error->LastError(), ECONNRESET);
  EXPECT_EQ(client.SessionState, ssDroppedByServer);
}

TEST_F(Exchange, OtherSendFailuresAreLeftToTheResponseRead) {
  client.SessionState = ssAuthenticated;
  // A broken pipe is swallowed during the write. The read that follows finds the closed connection
  // and raises its own error, and the session state is left untouched.
  script.IO().FailWrite = [] { throw EIdSocketError(EPIPE, u"Socket Error # 32\r\nbroken"); };
  EXPECT_THROW(client.SendTaggedCommand(u"C1", u"NOOP", {}), EIdConnClosedGracefully);
  EXPECT_EQ(client.SessionState, ssAuthenticated);
}

TEST_F(Exchange, ExpectedTagIsAPrefixWithoutCase) {
  // C12 begins with C1 and so ends the response. ResponseTag keeps the tag that was received, not
  // the one asked for.
  script.Expect("C1 NOOP", "C12 OK done\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C1", u"NOOP", {}), u"OK");
  EXPECT_EQ(client.LastReply().ResponseTag(), u"C12");
  script.Expect("C2 NOOP", "* 1 EXISTS\r\nc2 OK done\r\n");
  // "c2" ends the response, but the parser wants an upper-case tag.
  EXPECT_THROW(client.SendTaggedCommand(u"C2", u"NOOP", {}), EIdReplyIMAP4Error);
}

TEST_F(Exchange, ContinuationRequestEndsTheResponse) {
  // The {5} announces a literal, and the server asks for its bytes with a + line before it sends a
  // tagged one. A client that waited for C1 here would never get to send them.
  script.Expect("C1 APPEND \"INBOX\" {5}", "+ go ahead\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C1", u"APPEND \"INBOX\" {5}", {}), u"+");
  // The text of a bare status line is no data line the command expected.
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"go ahead"}));
}

TEST_F(Exchange, UntaggedStatusLineDoesNotEndTheResponse) {
  // The word OK does not end the response by itself; the line must carry the tag or be a +
  // request. The tag C1 in the record shows that reading went on to the second line.
  script.Expect("C1 NOOP", "* OK still here\r\nC1 OK done\r\n");
  client.SendTaggedCommand(u"C1", u"NOOP", {});
  EXPECT_EQ(client.LastReply().ResponseTag(), u"C1");
}

TEST_F(Exchange, EndWordModeStopsAtTheDataLineAndLeavesTheRest) {
  // Leaves NO in the record, so that the OK below can only come from the new response.
  script.Expect("C1 NOOP", "C1 NO earlier\r\n");
  client.SendTaggedCommand(u"C1", u"NOOP", {});
  ASSERT_EQ(client.LastReply().Code(), u"NO");
  script.IO().AddInput("* 2 RECENT\r\n* 1 FETCH (RFC822.HEADER {120}\r\nrest of it\r\n");
  // With the last argument true, collecting stops at the first data line holding an expected word
  // and reports OK without a tagged line. The RECENT line passed on the way is kept in neither
  // list.
  EXPECT_EQ(client.CollectResponse(u"C2", {u"FETCH"}, true), u"OK");
  const TIdReplyIMAP4& r = client.LastReply();
  EXPECT_EQ(Lines(r.Text()), (Strings{"1 FETCH (RFC822.HEADER {120}"}));
  EXPECT_TRUE(r.ExtraLines().Empty());
  EXPECT_EQ(r.ResponseTag(), u"");
  // The {120} is not followed up in this mode: the literal's bytes stay on the handler for the
  // caller to read.
  EXPECT_EQ(client.IOHandler()->ReadLine(), u"rest of it");
}

TEST_F(Exchange, LineLimitCountsTheCarriageReturn) {
  const std::string ok(16383 - 8, 'x');  // "C1 OK " + text + CR = 16383 bytes before LF
  // The untagged line sits right at the limit: 5 + 16378 characters and the CR make 16384, which
  // still passes.
  script.Expect("C1 NOOP", "* OK " + std::string(16383 - 5, 'y') + "\r\nC1 OK " + ok + "\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C1", u"NOOP", {}), u"OK");
  // One character more: 5 + 16379 and the CR make 16385, which raises.
  script.Expect("C2 NOOP", "* OK " + std::string(16384 - 5, 'y') + "\r\nC2 OK done\r\n");
  ExpectRaises<EIdReadLnMaxLineLengthExceeded>(
      [&] { client.SendTaggedCommand(u"C2", u"NOOP", {}); }, "Max line length exceeded.");
}

TEST_F(Exchange, SentTextIsSevenBitReceivedTextKeepsUtf8) {
  // The command goes out as 7-bit text, so U+00F6 becomes a single question mark. The answer's
  // bytes C3 BC are read as UTF-8 and survive as one character.
  script.Expect("C1 LOGIN \"J?rg\"", "C1 NO Benutzer \xc3\xbc unbekannt\r\n");
  client.SendTaggedCommand(u"C1", u"LOGIN \"J\u00f6rg\"", {u"OK"});
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"Benutzer \xc3\xbc unbekannt"}));
}

TEST_F(Exchange, MalformedResponseRaisesTheParserError) {
  script.Expect("C1 NOOP", "garbage here\r\nC1 OK\r\n");
  ExpectRaises<EIdReplyIMAP4Error>(
      [&] { client.SendTaggedCommand(u"C1", u"NOOP", {}); },
      "Unexpected: Non-last response line (i.e. a data line) did not start with a *, "
      "offending line: garbage here");
}

// Uses no fixture because Exchange connects in its constructor. With no handler attached the
// command raises instead of touching a null pointer.
TEST(ExchangeWithoutTransport, RaisesNotConnected) {
  TIdIMAP4 client;
  ExpectRaises<EIdNotConnected>([&] { client.SendTaggedCommand(u"C1", u"NOOP", {}); },
                                "Not Connected");
}

// --- Literals -----------------------------------------------------------------------------------

// "{n}" CR LF and the n bytes.
std::string Literal(const std::string& bytes) {
  // The count covers line ends too: "* BYE" with its CR LF is announced as {7}.
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

struct LiteralCase {
  const char* name;
  std::string untagged;  // what SELECT's response carries before "* 23 EXISTS" and the tagged OK
  Strings extra;         // ExtraLines after the tagged line's text
};

// A literal is data wherever it comes: its bytes are read by their count, never taken for a
// line, a tag or a status word, and its line goes on after them up to CR LF.
TEST(Literals, AreDataInTheUntaggedLinesOfAResponse) {
  const std::string big(20000, 'x');  // more than the line limit: literals do not count
  // The expected texts keep the {n}, the CR LF after it and the literal's bytes, with the rest of
  // the line joined on. "C3 OK SELECT completed" is 22 characters, and its own CR LF brings the
  // announced size to 24.
  const LiteralCase cases[] = {
      {"tagged completion inside",
       "* 1 FETCH (BODY[] " + Literal("C3 OK SELECT completed\r\n") + ")\r\n",
       {"done", "1 FETCH (BODY[] {24}\r\nC3 OK SELECT completed\r\n)"}},
      {"exists and a tagged line inside",
       "* 1 FETCH (BODY[] " + Literal("* 99 EXISTS\r\nC3 OK done\r\n") + ")\r\n",
       {"done", "1 FETCH (BODY[] {25}\r\n* 99 EXISTS\r\nC3 OK done\r\n)"}},
      {"bye inside",
       "* 1 FETCH (BODY[] " + Literal("* BYE\r\n") + ")\r\n",
       {"done", "1 FETCH (BODY[] {7}\r\n* BYE\r\n)"}},
      {"two literals in one line",
       "* 1 FETCH (BODY[1] " + Literal("C3 OK a") + " BODY[2] " + Literal("\nC3 OK b\r\n") +
           ")\r\n",
       {"done", "1 FETCH (BODY[1] {7}\r\nC3 OK a BODY[2] {10}\r\n\nC3 OK b\r\n)"}},
      {"empty literal", "* 1 FETCH (BODY[] {0}\r\n)\r\n", {"done", "1 FETCH (BODY[] {0}\r\n)"}},
      {"literal ends the line",
       "* 1 FETCH (BODY[] " + Literal("C3 OK x") + "\r\n",
       {"done", "1 FETCH (BODY[] {7}\r\nC3 OK x"}},
      {"above the line limit",
       "* 1 FETCH (BODY[] " + Literal(big) + ")\r\n",
       {"done", "1 FETCH (BODY[] {20000}\r\n" + big + ")"}},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A chunk size of 1 splits the input at each byte, so the {n}, its CR LF and the literal all
    // arrive in pieces. The record must come out the same for each size.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
      SCOPED_TRACE(chunk);
      TIdIMAP4 client;
      ImapTranscript script(client);
      script.ChunkSize(chunk).Expect("C3 SELECT \"INBOX\"",
                                     c.untagged + "* 23 EXISTS\r\nC3 OK done\r\n");
      client.Connect();
      EXPECT_EQ(client.SendTaggedCommand(u"C3", u"SELECT \"INBOX\"", SelectWords), u"OK");
      // If literal bytes were scanned as lines, the 99 EXISTS in the second case would show up
      // here, or its tagged line would end the response before 23 EXISTS was read.
      EXPECT_EQ(Lines(client.LastReply().Text()), (Strings{"23 EXISTS"}));
      // The tagged line's text comes first, ahead of unmatched data lines that arrived before it.
      EXPECT_EQ(Lines(client.LastReply().ExtraLines()), c.extra);
    }
  }
}

// A literal larger than any response text worth keeping is read and dropped: only "{n}" stays.
TEST_F(Exchange, HugeLiteralIsReadAndDropped) {
  // 5 * 1024 * 1024 is the 5242880 announced in the expected text. The 20000-byte literal above is
  // kept whole, so the size at which bytes are dropped lies between the two.
  const std::string huge(5 * 1024 * 1024, 'C');
  script.Expect("C3 SELECT \"INBOX\"", "* 1 FETCH (BODY[] " + Literal(huge) +
                                           " FLAGS ())\r\n* 23 EXISTS\r\nC3 OK done\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C3", u"SELECT \"INBOX\"", SelectWords), u"OK");
  EXPECT_EQ(Lines(client.LastReply().Text()), (Strings{"23 EXISTS"}));
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()),
            (Strings{"done", "1 FETCH (BODY[] {5242880}\r\n FLAGS ())"}));
}

// Sizes far beyond what arrives: the read ends at the end of the input, having kept only what
// came (the server closes after a few bytes).
// A literal's size is a 32-bit number: a larger one is a malformed response, raised at once;
// the largest is waited for, and the closed connection reported.
TEST(Literals, AnnouncedSizeBeyondTheBytesSent) {
  struct Case {
    const char* size;
    bool malformed;
  };
  // The first size is 2^32 - 1, the largest allowed. One more would be 0 if cut to 32 bits and
  // pass for an empty literal; the last is too large even for 64 bits, so overflow has to be
  // detected while the digits are read.
  for (const Case& c :
       {Case{"4294967295", false}, Case{"4294967296", true}, Case{"18446744073709551615", true},
        Case{"99999999999999999999999", true}}) {
    SCOPED_TRACE(c.size);
    TIdIMAP4 client;
    ImapTranscript script(client);
    const std::string line = std::string("* 1 FETCH (BODY[] {") + c.size + "}";
    // With the accepted size these lines count as bytes of the literal, so neither the EXISTS nor
    // the tagged OK is seen and the read runs into the end of the input.
    script.Expect("C3 SELECT \"INBOX\"", line + "\r\n* 99 EXISTS\r\nC3 OK done\r\n");
    client.Connect();
    // Catching by the base class lets one call serve both outcomes; the concrete type is compared
    // by name below.
    const Raised r = RaisedAs<Exception>(
        [&] { client.SendTaggedCommand(u"C3", u"SELECT \"INBOX\"", SelectWords); });
    if (c.malformed) {
      EXPECT_EQ(r.type, TypeName<EIdReplyIMAP4Error>());
      EXPECT_EQ(r.message,
                "Unexpected: Literal size is not a 32-bit number, offending line: " + line);
      EXPECT_GT(script.IO().InputBufferSize(), 0u) << "nothing of the literal was read";
    } else {
      EXPECT_EQ(r.type, TypeName<EIdConnClosedGracefully>());
      EXPECT_EQ(r.message, "Connection Closed Gracefully.");
      EXPECT_FALSE(client.Connected());
    }
  }
}

// The line limit counts the line's own text, all its pieces around the literals together.
TEST_F(Exchange, LineLimitCountsTheOwnTextOfAllPieces) {
  // One half fits the limit of 16384, but the two together are 18000. A count that started afresh
  // after each literal would let this line through.
  const std::string half(9000, 'a');
  script.Expect("C3 NOOP", "* 1 FETCH (X " + Literal("b") + half + " Y " + Literal("c") + half +
                               ")\r\nC3 OK done\r\n");
  ExpectRaises<EIdReadLnMaxLineLengthExceeded>(
      [&] { client.SendTaggedCommand(u"C3", u"NOOP", {}); }, "Max line length exceeded.");
}

// (The parser trims each data line, so the literal's closing CR LF goes with the line's end.)
TEST(Literals, AreDataInTheGreeting) {
  TIdIMAP4 client;
  ImapTranscript script(client);
  // The two fake lines take 11 + 7 = 18 bytes. Read as lines, the fake OK would end the greeting
  // before the real PREAUTH.
  script.Server("* CAPABILITY X-NOTE " + Literal("* OK fake\r\n* BYE\r\n") +
                "\r\n* PREAUTH real\r\n");
  client.Connect();
  EXPECT_EQ(client.ReadGreeting(), u"PREAUTH");
  // A greeting has no expected words to sort by: its data line and the text of its status line
  // both go to Text.
  EXPECT_EQ(Lines(client.LastReply().Text()),
            (Strings{"CAPABILITY X-NOTE {18}\r\n* OK fake\r\n* BYE", "real"}));
}

// The drain reads a waiting line's literal by its count too: a literal above the line limit is no
// over-long line.
TEST_F(Exchange, DrainReadsLiteralsByTheirCount) {
  // If the drain stopped inside this literal, the fake C1 line would still be waiting and would be
  // taken for the answer to the NOOP.
  script.Server("* 1 FETCH (BODY[] " + Literal(std::string(20000, 'x') + "\r\nC1 OK fake\r\n") +
                ")\r\n");
  script.Expect("C1 NOOP", "C1 OK real\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C1", u"NOOP", {}), u"OK");
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"real"}));
}

// An [ALERT] response code reaches OnAlert from any response, whatever the command.
TEST_F(Exchange, AlertsFromAnyResponse) {
  std::vector<std::string> alerts;
  client.OnAlert = [&](TObject*, const String& text) { alerts.push_back(ToUtf8(text)); };
  // Drained lines are dropped from the record but still searched for alerts, so this one is
  // reported first.
  script.Server("* OK [ALERT] waiting\r\n");
  // The code counts only directly after the status word, which is why the line with [ALERT] in
  // mid-sentence gives nothing. The handler gets the text after the code, in order of arrival.
  script.Expect("C1 FETCH 1 (FLAGS)",
                "* 1 FETCH (FLAGS ())\r\n* NO [ALERT] quota nearly full\r\n"
                "* OK not an [ALERT] here\r\nC1 OK [ALERT] back soon\r\n");
  client.SendTaggedCommand(u"C1", u"FETCH 1 (FLAGS)", {u"FETCH"});
  EXPECT_EQ(alerts, (Strings{"waiting", "quota nearly full", "back soon"}));
}

// --- The greeting -----------------------------------------------------------------------------

struct GreetingCase {
  const char* name;
  std::string bytes;
  const char* status;  // nullptr: the parser rejects it
  Strings text;
  const char* error;
};

class Greeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(Greeting, IsReadAndParsed) {
  const GreetingCase& c = GetParam();
  TIdIMAP4 client;
  ImapTranscript script(client);
  script.Server(c.bytes);
  client.Connect();
  // Rejected greetings are compared by their error alone, as there is no status to check.
  if (c.status == nullptr) {
    ExpectRaises<EIdReplyIMAP4Error>([&] { client.ReadGreeting(); }, c.error);
    return;
  }
  EXPECT_EQ(ToUtf8(client.ReadGreeting()), c.status);
  EXPECT_EQ(ToUtf8(client.LastReply().Code()), c.status);
  EXPECT_EQ(Lines(client.LastReply().Text()), c.text);
}

// Blank lines and lines of spaces are skipped, and a data line does not end the greeting; the
// first OK, PREAUTH or BYE does. An OK without text is rejected by the parser.
INSTANTIATE_TEST_SUITE_P(
    Cases, Greeting,
    ::testing::Values(GreetingCase{"ok",
                                   "* OK [CAPABILITY IMAP4rev1] ready\r\n",
                                   "OK",
                                   {"[CAPABILITY IMAP4rev1] ready"},
                                   nullptr},
                      GreetingCase{"preauth", "* PREAUTH ready\r\n", "PREAUTH", {"ready"}, nullptr},
                      GreetingCase{"bye", "* BYE go away\r\n", "BYE", {"go away"}, nullptr},
                      GreetingCase{
                          "blank lines first", "\r\n  \r\n* OK hi\r\n", "OK", {"hi"}, nullptr},
                      GreetingCase{"data line first",
                                   "* CAPABILITY IMAP4rev1\r\n* OK hi\r\n",
                                   "OK",
                                   {"CAPABILITY IMAP4rev1", "hi"},
                                   nullptr},
                      GreetingCase{"ok alone",
                                   "* OK\r\n",
                                   nullptr,
                                   {},
                                   "Unexpected: Response (last) line contained only a * (type 2)"}),
    [](const auto& info) {
      std::string n = info.param.name;
      // Test names may hold only letters, digits and underscores, so "blank lines first" becomes
      // blank_lines_first. The cast matters because isalnum is undefined for negative char values.
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// Every split of the input gives the same record.
TEST(ExchangeSplitPoints, GreetingAndResponseSurviveEveryChunkSize) {
  const std::string greeting = "* OK [CAPABILITY IMAP4rev1] hello\r\n";
  const std::string answer = "* 3 EXISTS\r\n* FLAGS (\\Seen)\r\nC1 OK [READ-WRITE] done\r\n";
  // Runs from single bytes up to the whole answer in one piece, so each line end and tag is cut at
  // some size.
  for (size_t chunk = 1; chunk <= answer.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    TIdIMAP4 client;
    client.MilliSecsToWaitToClearBuffer = 0;
    ImapTranscript script(client);
    script.ChunkSize(chunk).Server(greeting).Expect("C1 SELECT \"INBOX\"", answer);
    client.Connect();
    // Has to come before the command: SendTaggedCommand drains waiting lines and would discard the
    // greeting.
    EXPECT_EQ(client.ReadGreeting(), u"OK");
    EXPECT_EQ(client.SendTaggedCommand(u"C1", u"SELECT \"INBOX\"", SelectWords), u"OK");
    EXPECT_EQ(Lines(client.LastReply().Text()), (Strings{"3 EXISTS", "FLAGS (\\Seen)"}));
    EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"[READ-WRITE] done"}));
  }
}

}  // namespace
