/*
 * Plays whole SELECT exchanges between a client and a scripted server, then checks what is left in
 * the mailbox record, the session state and the collected alerts. A test queues the command line
 * it expects together with the server's answer, and only then calls OpenMailbox, because the
 * answer is read from that queue. The fixture puts the client into the authenticated state by
 * hand, so a test needs no login exchange. Tests that loop reuse one client, which makes each
 * round also a check that nothing carries over from the round before.
 */
#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>

#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

// An authenticated client over a memory transcript.
class Select : public ::testing::Test {
 protected:
  // TagCounter holds the number last used, so with 2 the first command of a test goes out as C3
  // and the next as C4. FullResponse ends in a C3 line and therefore fits only a test's first
  // command.
  Select() : script(client) {
    client.Connect();
    client.SessionState = ssAuthenticated;
    client.TagCounter = 2;
    client.OnAlert = [this](TObject* sender, const String& text) {
      EXPECT_EQ(sender, &client);
      alerts.push_back(ToUtf8(text));
    };
  }
  // The message after the assertion is evaluated only on failure, so index 0 is not read while the
  // list of mismatches is empty.
  ~Select() override { EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0]; }

  // Must stay declared before the transcript: members are built in this order and destroyed in
  // reverse, so the client outlives the transcript made from it.
  TIdIMAP4 client;
  ImapTranscript script;
  std::vector<std::string> alerts;
};

const std::string FullResponse =
    "* 17 EXISTS\r\n"
    "* 2 RECENT\r\n"
    "* OK [UNSEEN 8] Message 8 is first unseen\r\n"
    "* OK [UIDVALIDITY 901] UIDs valid\r\n"
    "* OK [UIDNEXT 431] Predicted next UID\r\n"
    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
    "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n"
    "C3 OK [READ-WRITE] SELECT completed\r\n";

TIdMailFlagSet Set(std::initializer_list<TIdMailFlag> flags) {
  TIdMailFlagSet set = 0;
  for (TIdMailFlag f : flags) set |= FlagBit(f);
  return set;
}

TEST_F(Select, FullResponseFillsTheRecord) {
  script.Expect("C3 SELECT \"INBOX\"", FullResponse);
  EXPECT_TRUE(client.OpenMailbox(u"INBOX"));
  const TIdMailBox& m = client.Mailbox();
  EXPECT_EQ(m.TotalMessageCount, 17);
  EXPECT_EQ(m.RecentMessageCount, 2);
  EXPECT_EQ(m.FirstUnseenMessage, 8);
  EXPECT_EQ(m.UIDValidity, u"901");
  EXPECT_EQ(m.UIDNext, u"431");
  EXPECT_EQ(m.Flags, Set({flAnswered, flFlagged, flDeleted, flDraft, flSeen}));
  EXPECT_EQ(m.PermanentFlags, Set({flDeleted, flSeen}));
  EXPECT_EQ(m.AccessMode, amReadOnly) << "the tagged line's READ-WRITE is not parsed";
  EXPECT_EQ(m.MailboxName, u"INBOX");
  EXPECT_EQ(client.SessionState, ssSelected);
  EXPECT_TRUE(alerts.empty());
}

// The tagged line says READ-WRITE in each round, yet rounds two and three expect read-only. As
// round one leaves read-write behind, the empty third line also relies on the mode being reset for
// a new selection.
TEST_F(Select, AccessModeComesFromAnUntaggedCodeOnly) {
  struct Case {
    std::string line;
    TIdMailBoxAccessMode mode;
  };
  for (const Case& c : {Case{"* OK [READ-WRITE] ok\r\n", amReadWrite},
                        Case{"* OK [READ-ONLY] ok\r\n", amReadOnly}, Case{"", amReadOnly}}) {
    SCOPED_TRACE(c.line);
    const std::string tag =
        ToUtf8(client.CurrentCommandTag()).substr(0, 1) + std::to_string(client.TagCounter + 1);
    script.Expect(tag + " SELECT \"INBOX\"",
                  "* 1 EXISTS\r\n" + c.line + tag + " OK [READ-WRITE] done\r\n");
    ASSERT_TRUE(client.OpenMailbox(u"INBOX"));
    EXPECT_EQ(client.Mailbox().AccessMode, c.mode);
  }
}

// Counts from earlier rounds must vanish: the -7 round follows one that stored 2147483647 and
// still expects 0. The line is dropped before the parser sees it, since ParseMailboxStatus itself
// accepts a signed count.
TEST_F(Select, CountIsTakenFromTheExistsLinesAsTheServerWroteThem) {
  struct Case {
    std::string lines;
    int32_t count;
  };
  for (const Case& c :
       {Case{"", 0}, Case{"* 17 exists\r\n", 0}, Case{"* 3 EXISTS\r\n* 5 EXISTS\r\n", 5},
        Case{"* 2147483647 EXISTS\r\n", 2147483647},
        // A signed count is no message number: the line is not among the parsed ones.
        Case{"* -7 EXISTS\r\n", 0}}) {
    SCOPED_TRACE(c.lines);
    const std::string tag = "C" + std::to_string(client.TagCounter + 1);
    script.Expect(tag + " SELECT \"INBOX\"", c.lines + tag + " OK done\r\n");
    ASSERT_TRUE(client.OpenMailbox(u"INBOX"));
    EXPECT_EQ(client.Mailbox().TotalMessageCount, c.count);
  }
}

TEST_F(Select, AlertsFireWithTheirText) {
  script.Expect("C3 SELECT \"INBOX\"",
                "* OK [ALERT] System going down at noon\r\n* OK [ALERT]\r\n* NO [ALERT] quota\r\n"
                "C3 OK done\r\n");
  EXPECT_TRUE(client.OpenMailbox(u"INBOX"));
  // An alert in any status line reaches OnAlert, the untagged NO among them.
  EXPECT_EQ(alerts, (std::vector<std::string>{"System going down at noon", "quota"}));
}

// The text before EXISTS is converted as a whole, so an alert that mentions the word raises too.
// 4294967296 is 2 to the power 32 and does not fit the 32-bit count.
TEST_F(Select, BadNumberEndsTheSelectionWithTheConversionError) {
  struct Case {
    std::string line;
    const char* error;
  };
  for (const Case& c :
       {Case{"* OK [ALERT] Mailbox EXISTS soon",
             "''OK [ALERT] Mailbox'' is not a valid integer value"},
        Case{"* OK [UNSEEN x]", "''x'' is not a valid integer value"},
        Case{"* OK [UNSEEN 8", "'''' is not a valid integer value"},
        Case{"* 4294967296 EXISTS", "''4294967296'' is not a valid integer value"}}) {
    SCOPED_TRACE(c.line);
    const std::string tag = "C" + std::to_string(client.TagCounter + 1);
    script.Expect(tag + " SELECT \"INBOX\"",
                  "* 9 RECENT\r\n" + c.line + "\r\n" + tag + " OK done\r\n");
    ExpectRaises<EConvertError>([&] { client.OpenMailbox(u"INBOX"); }, c.error);
    EXPECT_EQ(client.Mailbox().RecentMessageCount, 9) << "lines before the bad one stay";
    // Name and selected state are set after a successful parse, so an error leaves counts in a
    // record without a name.
    EXPECT_TRUE(client.Mailbox().MailboxName.empty());
    EXPECT_EQ(client.SessionState, ssAuthenticated);
  }
}

TEST_F(Select, RefusalKeepsTheEarlierSelection) {
  script.Expect("C3 SELECT \"INBOX\"", FullResponse);
  ASSERT_TRUE(client.OpenMailbox(u"INBOX"));
  script.Expect("C4 SELECT \"Nope\"", "C4 NO Mailbox doesn't exist: Nope\r\n");
  EXPECT_FALSE(client.OpenMailbox(u"Nope"));
  EXPECT_EQ(client.Mailbox().TotalMessageCount, 17);
  EXPECT_EQ(client.Mailbox().MailboxName, u"INBOX");
  EXPECT_EQ(client.SessionState, ssSelected);
  EXPECT_EQ(client.LastReply().ExtraLines()[0], u"Mailbox doesn't exist: Nope");
}

// The BYE ends the wait although no tagged line follows. The 3 EXISTS before it is not stored, as
// the record is filled from a completed response.
TEST_F(Select, ByeDuringSelectDropsTheSession) {
  script.Expect("C3 SELECT \"INBOX\"", "* 3 EXISTS\r\n* BYE shutting down\r\n");
  EXPECT_THROW(client.OpenMailbox(u"INBOX"), EIdDisconnectedProbablyIdledOut);
  EXPECT_EQ(client.SessionState, ssDroppedByServer);
  EXPECT_EQ(client.Mailbox().TotalMessageCount, 0);
}

// Quotes and backslashes get a backslash in front; other scripts become modified UTF-7. U+00FC is
// the bytes 00 FC, in base64 APw, hence &APw-. The first two Chinese characters give U/BTFw, where
// the slash turns into a comma, so that the slashes left in the name are the path's own.
TEST_F(Select, NamesAreQuotedAndEncodedOnTheWire) {
  script.Expect("C3 SELECT \"a\\\"b\\\\c\"", "C3 OK done\r\n")
      .Expect("C4 SELECT \"Entw&APw-rfe\"", "C4 OK done\r\n")
      .Expect("C5 SELECT \"~peter/mail/&U,BTFw-/&ZeVnLIqe-\"", "C5 OK done\r\n");
  EXPECT_TRUE(client.OpenMailbox(u"a\"b\\c"));
  EXPECT_TRUE(client.OpenMailbox(u"Entw\u00fcrfe"));
  EXPECT_EQ(client.Mailbox().MailboxName, u"Entw\u00fcrfe");
  EXPECT_TRUE(client.OpenMailbox(u"~peter/mail/\u53f0\u5317/\u65e5\u672c\u8a9e"));
  EXPECT_TRUE(script.Done());
}

TEST(SelectState, WrongStateRaisesAndSendsNothing) {
  TIdIMAP4 client;
  ImapTranscript script(client);
  client.Connect();
  ExpectRaises<EIdConnectionStateError>(
      [&] { client.OpenMailbox(u"INBOX"); },
      "Unable to execute command, wrong connection state;Current connection state: Non "
      "Authenticated.");
  EXPECT_TRUE(script.Sent().empty());
}

}  // namespace
