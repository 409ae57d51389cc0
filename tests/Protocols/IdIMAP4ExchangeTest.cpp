#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/ImapTranscript.h"

namespace {

using Strings = std::vector<std::string>;

const TStringList SelectWords{u"FLAGS", u"OK", u"EXISTS", u"RECENT", u"[READ-WRITE]", u"[ALERT]"};

// A connected client over a memory transcript.
class Exchange : public ::testing::Test {
 protected:
  Exchange() : script(client) { client.Connect(); }
  ~Exchange() override { EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0]; }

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
  EXPECT_EQ(Lines(r.ExtraLines()), (Strings{"[READ-WRITE] done"}));
}

TEST_F(Exchange, RefusalIsReturnedNotRaised) {
  script.Expect("C2 LOGIN \"u\" \"p\"", "C2 NO login refused\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C2", u"LOGIN \"u\" \"p\"", {u"OK"}), u"NO");
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"login refused"}));
}

TEST_F(Exchange, WaitingUnsolicitedLinesAreDrainedBeforeTheCommand) {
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
  script.Expect("C1 NOOP", "");
  try {
    client.SendTaggedCommand(u"C1", u"NOOP", {});
    ADD_FAILURE() << "no error";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
  EXPECT_NE(client.SessionState, ssDroppedByServer);
}

TEST_F(Exchange, UnexpectedByeRaisesAndKeepsThePreviousReply) {
  script.Expect("C1 NOOP", "C1 OK first\r\n");
  client.SendTaggedCommand(u"C1", u"NOOP", {});
  script.Expect("C2 SELECT \"INBOX\"", "* 3 EXISTS\r\n* BYE logging out\r\nC2 OK done\r\n");
  try {
    client.SendTaggedCommand(u"C2", u"SELECT \"INBOX\"", SelectWords);
    ADD_FAILURE() << "no error";
  } catch (const EIdDisconnectedProbablyIdledOut& e) {
    EXPECT_STREQ(e.what(),
                 "Server has gracefully disconnected you, possibly because the connection was idle "
                 "for too long.");
  }
  EXPECT_EQ(client.SessionState, ssDroppedByServer);
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"first"}));
}

TEST_F(Exchange, ByeIsExpectedByLogoutAndMatchedWithoutCase) {
  script.Expect("C9 LOGOUT", "* bye logging out\r\nC9 OK done\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C9", u"LOGOUT", {u"BYE"}), u"OK");
  script.Expect("C10 NOOP", "* Bye now\r\nC10 OK done\r\n");
  EXPECT_THROW(client.SendTaggedCommand(u"C10", u"NOOP", {u"bye"}),
               EIdDisconnectedProbablyIdledOut);
}

TEST_F(Exchange, ResetWhileWritingDropsTheSession) {
  client.SessionState = ssAuthenticated;
  script.IO().FailWrite = [] { throw EIdSocketError(ECONNRESET, u"Socket Error # 104\r\nreset"); };
  try {
    client.SendTaggedCommand(u"C1", u"NOOP", {});
    ADD_FAILURE() << "no error";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNRESET);
  }
  EXPECT_EQ(client.SessionState, ssDroppedByServer);
}

TEST_F(Exchange, OtherSendFailuresAreLeftToTheResponseRead) {
  client.SessionState = ssAuthenticated;
  script.IO().FailWrite = [] { throw EIdSocketError(EPIPE, u"Socket Error # 32\r\nbroken"); };
  EXPECT_THROW(client.SendTaggedCommand(u"C1", u"NOOP", {}), EIdConnClosedGracefully);
  EXPECT_EQ(client.SessionState, ssAuthenticated);
}

TEST_F(Exchange, ExpectedTagIsAPrefixWithoutCase) {
  script.Expect("C1 NOOP", "C12 OK done\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C1", u"NOOP", {}), u"OK");
  EXPECT_EQ(client.LastReply().ResponseTag(), u"C12");
  script.Expect("C2 NOOP", "* 1 EXISTS\r\nc2 OK done\r\n");
  // "c2" ends the response, but the parser wants an upper-case tag.
  EXPECT_THROW(client.SendTaggedCommand(u"C2", u"NOOP", {}), EIdReplyIMAP4Error);
}

TEST_F(Exchange, ContinuationRequestEndsTheResponse) {
  script.Expect("C1 APPEND \"INBOX\" {5}", "+ go ahead\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C1", u"APPEND \"INBOX\" {5}", {}), u"+");
  // The text of a bare status line is no data line the command expected.
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"go ahead"}));
}

TEST_F(Exchange, UntaggedStatusLineDoesNotEndTheResponse) {
  script.Expect("C1 NOOP", "* OK still here\r\nC1 OK done\r\n");
  client.SendTaggedCommand(u"C1", u"NOOP", {});
  EXPECT_EQ(client.LastReply().ResponseTag(), u"C1");
}

TEST_F(Exchange, EndWordModeStopsAtTheDataLineAndLeavesTheRest) {
  script.Expect("C1 NOOP", "C1 NO earlier\r\n");
  client.SendTaggedCommand(u"C1", u"NOOP", {});
  ASSERT_EQ(client.LastReply().Code(), u"NO");
  script.IO().AddInput("* 2 RECENT\r\n* 1 FETCH (RFC822.HEADER {120}\r\nrest of it\r\n");
  EXPECT_EQ(client.CollectResponse(u"C2", {u"FETCH"}, true), u"OK");
  const TIdReplyIMAP4& r = client.LastReply();
  EXPECT_EQ(Lines(r.Text()), (Strings{"1 FETCH (RFC822.HEADER {120}"}));
  EXPECT_TRUE(r.ExtraLines().Empty());
  EXPECT_EQ(r.ResponseTag(), u"");
  EXPECT_EQ(client.IOHandler()->ReadLine(), u"rest of it");
}

TEST_F(Exchange, LineLimitCountsTheCarriageReturn) {
  const std::string ok(16383 - 8, 'x');  // "C1 OK " + text + CR = 16383 bytes before LF
  script.Expect("C1 NOOP", "* OK " + std::string(16383 - 5, 'y') + "\r\nC1 OK " + ok + "\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C1", u"NOOP", {}), u"OK");
  script.Expect("C2 NOOP", "* OK " + std::string(16384 - 5, 'y') + "\r\nC2 OK done\r\n");
  try {
    client.SendTaggedCommand(u"C2", u"NOOP", {});
    ADD_FAILURE() << "no error";
  } catch (const EIdReadLnMaxLineLengthExceeded& e) {
    EXPECT_STREQ(e.what(), "Max line length exceeded.");
  }
}

TEST_F(Exchange, SentTextIsSevenBitReceivedTextKeepsUtf8) {
  script.Expect("C1 LOGIN \"J?rg\"", "C1 NO Benutzer \xc3\xbc unbekannt\r\n");
  client.SendTaggedCommand(u"C1", u"LOGIN \"J\u00f6rg\"", {u"OK"});
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"Benutzer \xc3\xbc unbekannt"}));
}

TEST_F(Exchange, MalformedResponseRaisesTheParserError) {
  script.Expect("C1 NOOP", "garbage here\r\nC1 OK\r\n");
  try {
    client.SendTaggedCommand(u"C1", u"NOOP", {});
    ADD_FAILURE() << "no error";
  } catch (const EIdReplyIMAP4Error& e) {
    EXPECT_STREQ(e.what(),
                 "Unexpected: Non-last response line (i.e. a data line) did not start with a *, "
                 "offending line: garbage here");
  }
}

TEST(ExchangeWithoutTransport, RaisesNotConnected) {
  TIdIMAP4 client;
  try {
    client.SendTaggedCommand(u"C1", u"NOOP", {});
    ADD_FAILURE() << "no error";
  } catch (const EIdNotConnected& e) {
    EXPECT_STREQ(e.what(), "Not Connected");
  }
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
  if (c.status == nullptr) {
    try {
      client.ReadGreeting();
      ADD_FAILURE() << "no error";
    } catch (const EIdReplyIMAP4Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    return;
  }
  EXPECT_EQ(ToUtf8(client.ReadGreeting()), c.status);
  EXPECT_EQ(ToUtf8(client.LastReply().Code()), c.status);
  EXPECT_EQ(Lines(client.LastReply().Text()), c.text);
}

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
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// Every split of the input gives the same record.
TEST(ExchangeSplitPoints, GreetingAndResponseSurviveEveryChunkSize) {
  const std::string greeting = "* OK [CAPABILITY IMAP4rev1] hello\r\n";
  const std::string answer = "* 3 EXISTS\r\n* FLAGS (\\Seen)\r\nC1 OK [READ-WRITE] done\r\n";
  for (size_t chunk = 1; chunk <= answer.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    TIdIMAP4 client;
    client.MilliSecsToWaitToClearBuffer = 0;
    ImapTranscript script(client);
    script.ChunkSize(chunk).Server(greeting).Expect("C1 SELECT \"INBOX\"", answer);
    client.Connect();
    EXPECT_EQ(client.ReadGreeting(), u"OK");
    EXPECT_EQ(client.SendTaggedCommand(u"C1", u"SELECT \"INBOX\"", SelectWords), u"OK");
    EXPECT_EQ(Lines(client.LastReply().Text()), (Strings{"3 EXISTS", "FLAGS (\\Seen)"}));
    EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"[READ-WRITE] done"}));
  }
}

}  // namespace
