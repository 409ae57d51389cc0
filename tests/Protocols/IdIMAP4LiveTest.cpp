// The live count's commands over memory transcripts: the exact lines sent, what the record and
// the update handlers get, and the wire of the window's commands left as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

// What an update handler saw, one text per update: "kind number [flags] [status]".
std::string Describe(const TIdIMAP4Update& u) {
  static const char* const kinds[] = {"exists", "expunge", "recent", "fetch",
                                      "status", "bye",     "other"};
  std::string text = std::string(kinds[u.Kind]) + " " + std::to_string(u.Number);
  if (u.HasFlags) text += " flags=" + std::to_string(u.Flags);
  if (u.Kind == ukStatus) {
    text += " " + ToUtf8(u.Status.Mailbox) + " " + std::to_string(u.Status.Messages) + "/" +
            std::to_string(u.Status.Unseen);
  }
  return text;
}

// A client over a memory transcript, logged in with the given capabilities and, with a count,
// INBOX selected.
class Live : public ::testing::Test {
 protected:
  Live() : script(client) {
    client.Connect();
    client.SessionState = ssAuthenticated;
    client.CapabilitiesKnown = true;
    client.TagCounter = 2;
    client.MilliSecsToWaitToClearBuffer = 0;
    client.OnMailboxUpdate = [this](const TIdIMAP4Update& u) { updates.push_back(Describe(u)); };
  }
  ~Live() override {
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
    EXPECT_TRUE(script.Done());
  }

  void Capabilities(std::initializer_list<const char16_t*> words) {
    for (const char16_t* word : words) client.Capabilities().Add(word);
  }
  void Selected(int32_t count) {
    client.SessionState = ssSelected;
    client.Mailbox().TotalMessageCount = count;
  }

  TIdIMAP4 client;
  ImapTranscript script;
  std::vector<std::string> updates;
};

// --- STATUS
// ---------------------------------------------------------------------------------------

TEST_F(Live, StatusTakesTheLineOfTheMailboxAsked) {
  script.Expect("C3 STATUS \"&AOQ-rger\" (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)",
                "* STATUS Work (MESSAGES 9 UNSEEN 9)\r\n"
                "* STATUS &AOQ-rger (MESSAGES 4 RECENT 1 UIDNEXT 10 UIDVALIDITY 77 UNSEEN 2)\r\n"
                "C3 OK Status completed.\r\n");
  TIdIMAP4MailboxStatus status;
  ASSERT_TRUE(client.StatusMailbox(u"\u00e4rger", status));
  EXPECT_EQ(status.Mailbox, u"\u00e4rger");
  EXPECT_EQ(status.Messages, 4);
  EXPECT_EQ(status.Recent, 1);
  EXPECT_EQ(status.UIDNext, 10);
  EXPECT_EQ(status.UIDValidity, 77);
  EXPECT_EQ(status.Unseen, 2);
  // Both lines are news of mailboxes, as NOTIFY would bring them.
  EXPECT_EQ(updates, (std::vector<std::string>{"status -1 Work 9/9", "status -1 \u00e4rger 4/2"}));
}

TEST_F(Live, StatusRefusedOrWithoutItsLineIsFalse) {
  script
      .Expect("C3 STATUS \"Nope\" (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)",
              "C3 NO Mailbox doesn't exist: Nope\r\n")
      .Expect("C4 STATUS \"Work\" (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)",
              "* STATUS Other (MESSAGES 1)\r\nC4 OK done\r\n");
  TIdIMAP4MailboxStatus status;
  EXPECT_FALSE(client.StatusMailbox(u"Nope", status));
  EXPECT_FALSE(client.StatusMailbox(u"Work", status));
  EXPECT_EQ(status.Messages, -1);
}

// --- LIST
// ---------------------------------------------------------------------------------------

TEST_F(Live, ListGivesTheSelectableNamesDecoded) {
  script.Expect("C3 LIST \"\" \"*\"",
                "* LIST (\\HasChildren) \".\" INBOX\r\n"
                "* 4 EXISTS\r\n"
                "* LIST (\\HasNoChildren) \".\" INBOX.Archive\r\n"
                "* LIST (\\Noselect \\HasChildren) \".\" Shared\r\n"
                "* LIST (\\HasNoChildren) \".\" Shared.Team\r\n"
                "* LIST (\\HasNoChildren) \".\" \"&AOQ-rger &ZeVnLIqe-\"\r\n"
                "* LIST () NIL {6}\r\nA\x1b[2Jb\r\n"
                "* LIST () \".\" Bad&AOQ\r\n"
                "* LIST () \".\"\r\n"
                "C3 OK List completed.\r\n");
  std::vector<String> names{u"left over"};
  ASSERT_TRUE(client.ListMailboxNames(names));
  // A name that does not decode comes as sent; the line without a name is passed over.
  EXPECT_EQ(names,
            (std::vector<String>{u"INBOX", u"INBOX.Archive", u"Shared.Team",
                                 u"\u00e4rger \u65e5\u672c\u8a9e", u"A\x1b[2Jb", u"Bad&AOQ"}));
  EXPECT_EQ(updates, (std::vector<std::string>{"exists 4"}));
}

TEST_F(Live, ListRefusedIsFalseWithNoNames) {
  script.Expect("C3 LIST \"\" \"*\"", "* LIST () \".\" INBOX\r\nC3 NO [SERVERBUG] not now\r\n");
  std::vector<String> names{u"left over"};
  EXPECT_FALSE(client.ListMailboxNames(names));
  EXPECT_TRUE(names.empty());
}

TEST(LiveState, CommandsNeedTheirState) {
  TIdIMAP4 client;
  ImapTranscript script(client);
  client.Connect();
  TIdIMAP4MailboxStatus status;
  const std::string wrong =
      "Unable to execute command, wrong connection state;Current connection state: Non "
      "Authenticated.";
  EXPECT_EQ(RaisedMessage<EIdConnectionStateError>([&] { client.StatusMailbox(u"A", status); }),
            wrong);
  EXPECT_EQ(RaisedMessage<EIdConnectionStateError>([&] { client.Noop(); }), wrong);
  std::vector<String> names;
  EXPECT_EQ(RaisedMessage<EIdConnectionStateError>([&] { client.ListMailboxNames(names); }), wrong);
  EXPECT_EQ(RaisedMessage<EIdConnectionStateError>([&] { client.CountUnseen(); }), wrong);
  EXPECT_EQ(RaisedMessage<EIdConnectionStateError>([&] { client.NotifyMailboxes({}); }), wrong);
  EXPECT_TRUE(script.Sent().empty());
}

// --- Updates in any response and in the drain
// -----------------------------------------------------

TEST_F(Live, UpdatesReachTheRecordFromTheDrainAndFromResponses) {
  Selected(5);
  script.Server("* 6 EXISTS\r\n* 1 RECENT\r\n");  // waiting before the command: drained
  script.Expect("C3 NOOP",
                "* 2 EXPUNGE\r\n* 3 FETCH (FLAGS (\\Seen))\r\n* 4 FETCH (UID 9)\r\n"
                "* OK still here\r\nC3 OK NOOP completed.\r\n");
  EXPECT_TRUE(client.Noop());
  EXPECT_EQ(client.Mailbox().TotalMessageCount, 5);
  EXPECT_EQ(client.Mailbox().RecentMessageCount, 1);
  EXPECT_EQ(updates, (std::vector<std::string>{"exists 6", "recent 1", "expunge 2",
                                               "fetch 3 flags=16", "fetch 4"}));
  EXPECT_TRUE(client.LastReply().Text().Empty()) << "the drained lines are not the response";
}

// The lines of a SELECT are the new mailbox's status, not changes to the old one; a server that
// refuses a selection leaves the record alone.
TEST_F(Live, SelectLinesAreNoUpdates) {
  Selected(5);
  script.Expect("C3 SELECT \"Work\"", "* 2 EXISTS\r\n* 0 RECENT\r\nC3 OK [READ-WRITE] done\r\n")
      .Expect("C4 SELECT \"Gone\"", "* 9 EXISTS\r\nC4 NO gone\r\n");
  ASSERT_TRUE(client.OpenMailbox(u"Work"));
  EXPECT_EQ(client.Mailbox().TotalMessageCount, 2);
  EXPECT_FALSE(client.OpenMailbox(u"Gone"));
  EXPECT_EQ(client.Mailbox().TotalMessageCount, 2);
  EXPECT_TRUE(updates.empty());
}

TEST_F(Live, CountUnseenCountsTheSearchNumbers) {
  Selected(9);
  script.Expect("C3 SEARCH UNSEEN", "* SEARCH 2 5 7\r\n* SEARCH 9\r\nC3 OK done\r\n")
      .Expect("C4 SEARCH UNSEEN", "* SEARCH\r\nC4 OK done\r\n")
      .Expect("C5 SEARCH UNSEEN", "C5 BAD not now\r\n");
  EXPECT_EQ(client.CountUnseen(), 4);
  EXPECT_EQ(client.CountUnseen(), 0);
  EXPECT_EQ(client.CountUnseen(), -1);
}

// SEARCH UNSEEN of any length: the count alone where ESEARCH is listed, else the numbers of
// the SEARCH answer counted as they are read (past the line limit too), in pieces wherever the
// transport cuts them.
TEST(LiveSearch, CountsUnseenWithAndWithoutESearch) {
  std::string numbers;
  for (int i = 1; i <= 6667; ++i) numbers += " " + std::to_string(i * 3);
  struct Case {
    const char* name;
    bool esearch;
    std::string answer;  // to C3
    int64_t count;
  } cases[] = {
      {"count alone", true, "* ESEARCH (TAG \"C3\") COUNT 6667\r\nC3 OK done\r\n", 6667},
      {"count with UID and others", true,
       "* ESEARCH (TAG \"C3\") UID MIN 2 COUNT 12 MAX 40\r\nC3 OK done\r\n", 12},
      {"another command's answer first", true,
       "* ESEARCH (TAG \"C1\") COUNT 99\r\n* ESEARCH (TAG \"C3\") COUNT 4\r\nC3 OK done\r\n", 4},
      {"ESEARCH listed, SEARCH answered", true, "* SEARCH" + numbers + "\r\nC3 OK done\r\n", 6667},
      {"SEARCH past the line limit", false, "* SEARCH" + numbers + "\r\nC3 OK done\r\n", 6667},
      {"SEARCH with updates around", false,
       "* 9 EXISTS\r\n* SEARCH 2 5\r\n* 1 EXPUNGE\r\n* SEARCH 7\r\nC3 OK done\r\n", 3},
      {"SEARCH with blanks", false, "* SEARCH 2  5 \t\r\nC3 OK done\r\n", 2},
      {"empty SEARCH", false, "* SEARCH\r\nC3 OK done\r\n", 0},
      {"no SEARCH line", false, "C3 OK done\r\n", 0},
      {"refused", true, "C3 BAD not now\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{0}, size_t{7}, size_t{5000}}) {
      SCOPED_TRACE(chunk);
      TIdIMAP4 client;
      ImapTranscript script(client);
      client.Connect();
      client.SessionState = ssSelected;
      client.TagCounter = 2;
      client.MilliSecsToWaitToClearBuffer = 0;
      client.CapabilitiesKnown = true;
      if (c.esearch) client.Capabilities().Add(u"ESEARCH");
      script.ChunkSize(chunk)
          .Expect(c.esearch ? "C3 SEARCH RETURN (COUNT) UNSEEN" : "C3 SEARCH UNSEEN", c.answer)
          .Expect("C4 NOOP", "C4 OK done\r\n");
      EXPECT_EQ(client.CountUnseen(), c.count);
      EXPECT_TRUE(client.Noop());  // in step
      EXPECT_TRUE(script.Mismatches().empty());
    }
  }
}

// What a SEARCH answer cannot hold, and an ESEARCH answer that gives no figure: protocol errors,
// never a count.
TEST(LiveSearch, AnswersWithoutASoundCountAreProtocolErrors) {
  struct Case {
    const char* name;
    bool esearch;
    std::string answer;
    std::string message;
  } cases[] = {
      {"a word among the numbers", false, "* SEARCH 2 x 5\r\nC3 OK done\r\n",
       "Unexpected: SEARCH response holds a word that is not a number, offending line: 2 x 5"},
      {"a number past 32 bits", false, "* SEARCH 2 4294967296\r\nC3 OK done\r\n",
       "Unexpected: Number is not a 32-bit number, offending line: 2 4294967296"},
      {"twenty digits", false, "* SEARCH 99999999999999999999\r\nC3 OK done\r\n",
       "Unexpected: Number is not a 32-bit number, offending line: 99999999999999999999"},
      {"ESEARCH count past 32 bits", true,
       "* ESEARCH (TAG \"C3\") COUNT 4294967296\r\nC3 OK done\r\n",
       "Unexpected: Number is not a 32-bit number, offending line: ESEARCH (TAG \"C3\") COUNT "
       "4294967296"},
      {"ESEARCH without COUNT", true, "* ESEARCH (TAG \"C3\") MIN 2\r\nC3 OK done\r\n",
       "Unexpected: No COUNT in the answer to SEARCH RETURN (COUNT), offending line: ESEARCH (TAG "
       "\"C3\") MIN 2"},
      {"only another command's ESEARCH", true, "* ESEARCH (TAG \"C9\") COUNT 5\r\nC3 OK done\r\n",
       "Unexpected: No COUNT in the answer to SEARCH RETURN (COUNT)"},
      {"neither ESEARCH nor SEARCH", true, "C3 OK done\r\n",
       "Unexpected: No COUNT in the answer to SEARCH RETURN (COUNT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdIMAP4 client;
    ImapTranscript script(client);
    client.Connect();
    client.SessionState = ssSelected;
    client.TagCounter = 2;
    client.MilliSecsToWaitToClearBuffer = 0;
    client.CapabilitiesKnown = true;
    if (c.esearch) client.Capabilities().Add(u"ESEARCH");
    script.Expect(c.esearch ? "C3 SEARCH RETURN (COUNT) UNSEEN" : "C3 SEARCH UNSEEN", c.answer);
    EXPECT_EQ(RaisedMessage<EIdReplyIMAP4Error>([&] { client.CountUnseen(); }), c.message);
  }
}

// Numbers past 32 bits after "*" and in a pushed STATUS are protocol errors, wherever the line
// comes (a response, the drain, IDLE); the largest 32-bit number is an update as any other.
TEST_F(Live, NumbersPast32BitsInUpdatesAreProtocolErrors) {
  Selected(5);
  script.Expect("C3 NOOP", "* 4294967295 EXPUNGE\r\nC3 OK done\r\n")
      .Expect("C4 NOOP", "* 4294967296 EXISTS\r\nC4 OK done\r\n");
  EXPECT_TRUE(client.Noop());
  EXPECT_EQ(updates, (std::vector<std::string>{"expunge 4294967295"}));
  EXPECT_EQ(RaisedMessage<EIdReplyIMAP4Error>([&] { client.Noop(); }),
            "Unexpected: Number is not a 32-bit number, offending line: * 4294967296 EXISTS");
  EXPECT_EQ(client.Mailbox().TotalMessageCount, 5);
}

TEST_F(Live, PushedStatusPast32BitsIsAProtocolError) {
  Selected(5);
  Capabilities({u"IDLE"});
  script.Expect("C3 IDLE", "+ idling\r\n* STATUS Work (MESSAGES 123456789012345678)\r\n");
  std::vector<std::string> seen;
  EXPECT_EQ(RaisedMessage<EIdReplyIMAP4Error>([&] {
              client.Idle(
                  60000, 60000, [] { return false; },
                  [&](const TIdIMAP4Update& u) { seen.push_back(Describe(u)); }, 10);
            }),
            "Unexpected: Number is not a 32-bit number, offending line: STATUS Work (MESSAGES "
            "123456789012345678)");
  EXPECT_TRUE(seen.empty());
}

// The updates a live command hands over are not kept in its reply: the record and the handlers
// get them, LastReply holds only what the command asked for.
TEST_F(Live, LiveCommandsKeepNoUpdateTheyHandOver) {
  Selected(5);
  script
      .Expect("C3 NOOP",
              "* 6 EXISTS\r\n* 1 RECENT\r\n* 2 FETCH (FLAGS (\\Seen))\r\n* 3 EXPUNGE\r\n"
              "* STATUS Work (MESSAGES 1)\r\n* OK still here\r\nC3 OK done\r\n")
      .Expect("C4 STATUS \"INBOX\" (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)",
              "* 7 EXISTS\r\n* STATUS INBOX (MESSAGES 7)\r\nC4 OK done\r\n");
  EXPECT_TRUE(client.Noop());
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()),
            (std::vector<std::string>{"done", "OK still here"}));
  EXPECT_EQ(updates.size(), 5u);
  TIdIMAP4MailboxStatus status;
  ASSERT_TRUE(client.StatusMailbox(u"INBOX", status));
  EXPECT_EQ(Lines(client.LastReply().Text()),
            (std::vector<std::string>{"STATUS INBOX (MESSAGES 7)"}));
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (std::vector<std::string>{"done"}));
  EXPECT_EQ(client.Mailbox().TotalMessageCount, 7);
}

// --- NOTIFY and ID: only where the server lists them ---------------------------------------------

TEST_F(Live, NotifyNamesTheSelectedMailboxAndTheOthers) {
  Selected(3);
  Capabilities({u"IMAP4rev1", u"NOTIFY"});
  script
      .Expect(
          "C3 NOTIFY SET STATUS (selected (MessageNew (UID FLAGS) MessageExpunge FlagChange)) "
          "(mailboxes (\"Work\" \"&AOQ-rger\") (MessageNew MessageExpunge FlagChange))",
          "* STATUS Work (MESSAGES 0 UNSEEN 0)\r\nC3 OK NOTIFY completed.\r\n"
          "* STATUS &AOQ-rger (MESSAGES 1 UNSEEN 1)\r\n")
      .Expect("C4 NOTIFY SET STATUS (selected (MessageNew (UID FLAGS) MessageExpunge FlagChange))",
              "C4 OK NOTIFY completed.\r\n");
  EXPECT_TRUE(client.NotifyMailboxes({u"Work", u"\u00e4rger"}));
  // After NOTIFY the server speaks between commands.
  EXPECT_EQ(client.ReadUpdates(0), 1);
  EXPECT_TRUE(client.NotifyMailboxes({}));
  EXPECT_EQ(updates, (std::vector<std::string>{"status -1 Work 0/0", "status -1 \u00e4rger 1/1"}));
}

TEST_F(Live, NoNotifyIdleOrIdWhereTheServerDoesNotListThem) {
  Selected(3);
  Capabilities({u"IMAP4rev1"});
  client.ClientName = u"inbox-count";
  EXPECT_FALSE(client.NotifyMailboxes({u"Work"}));
  EXPECT_FALSE(client.Idle(1000, 1000, [] { return true; }, {}));
  EXPECT_FALSE(client.SendClientID());
  EXPECT_TRUE(script.Sent().empty());
}

// The capability list from the LOGIN answer's code saves the CAPABILITY command; ID follows the
// login where the server lists it, with the client's name and version only.
TEST(LiveLogin, CapabilitiesFromTheLoginAnswerAndTheClientsID) {
  TIdIMAP4 client;
  ImapTranscript script(client);
  client.Username = u"joe";
  client.Password = u"secret";
  client.CapabilitiesFromLogin = true;
  client.ClientName = u"inbox-count";
  client.ClientVersion = u"0.2.0";
  script.Server("* OK [CAPABILITY IMAP4rev1 ID IDLE] ready\r\n")
      .Expect("C1 LOGIN \"joe\" \"secret\"",
              "C1 OK [CAPABILITY IMAP4rev1 ID IDLE NOTIFY] Logged in\r\n")
      .Expect("C2 ID (\"name\" \"inbox-count\" \"version\" \"0.2.0\")",
              "* ID (\"name\" \"Dovecot\")\r\nC2 OK ID completed.\r\n");
  ASSERT_TRUE(client.OpenSession(true));
  EXPECT_TRUE(script.Done());
  EXPECT_TRUE(client.CapabilitiesKnown);
  EXPECT_EQ(Lines(client.Capabilities()),
            (std::vector<std::string>{"IMAP4rev1", "ID", "IDLE", "NOTIFY"}));
}

// By default the list is asked for, as the window's wire has it, and no ID is sent.
TEST(LiveLogin, ByDefaultTheCapabilitiesAreAskedForAndNoIDIsSent) {
  TIdIMAP4 client;
  ImapTranscript script(client);
  client.Username = u"joe";
  client.Password = u"secret";
  script.Server("* OK ready\r\n")
      .Expect("C1 LOGIN \"joe\" \"secret\"", "C1 OK [CAPABILITY IMAP4rev1 ID] Logged in\r\n")
      .Expect("C2 CAPABILITY", "* CAPABILITY IMAP4rev1 ID\r\nC2 OK done\r\n");
  ASSERT_TRUE(client.OpenSession(true));
  EXPECT_TRUE(script.Done());
}

// --- IDLE
// ---------------------------------------------------------------------------------------------

TEST_F(Live, IdleHandsEachLineOverAndEndsWithDone) {
  Selected(5);
  Capabilities({u"IDLE"});
  script.Expect("C3 IDLE", "+ idling\r\n* 6 EXISTS\r\n* 2 FETCH (FLAGS (\\Seen))\r\n")
      .Expect("DONE", "* 7 EXISTS\r\nC3 OK Idle completed.\r\n");
  std::vector<std::string> seen;
  std::vector<int32_t> counts;
  const bool ok = client.Idle(
      60000, 60000, [&] { return seen.size() >= 2; },
      [&](const TIdIMAP4Update& u) {
        seen.push_back(Describe(u));
        counts.push_back(client.Mailbox().TotalMessageCount);  // the record took it first
      },
      10);
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, (std::vector<std::string>{"exists 6", "fetch 2 flags=16", "exists 7"}));
  EXPECT_EQ(counts, (std::vector<int32_t>{6, 6, 7}));
  EXPECT_EQ(client.Mailbox().TotalMessageCount, 7);
  EXPECT_EQ(updates.size(), 3u);
}

// Renewal: with nothing to stop it, IDLE ends itself after the renewal time.
TEST_F(Live, IdleEndsAtTheRenewalTime) {
  Selected(5);
  Capabilities({u"IDLE"});
  script.Expect("C3 IDLE", "+ idling\r\n").Expect("DONE", "C3 OK Idle completed.\r\n");
  EXPECT_TRUE(client.Idle(
      30, 60000, [] { return false; }, {}, 5));
}

TEST_F(Live, IdleRefusedOrEndedByTheServer) {
  Selected(5);
  Capabilities({u"IDLE"});
  script.Expect("C3 IDLE", "C3 BAD not now\r\n")
      .Expect("C4 IDLE", "+ idling\r\n* BYE shutting down\r\n");
  EXPECT_FALSE(client.Idle(
      60000, 60000, [] { return false; }, {}, 5));
  EXPECT_EQ(ToUtf8(client.LastReply().Code()), "BAD");
  EXPECT_EQ(RaisedMessage<EIdDisconnectedProbablyIdledOut>([&] {
              client.Idle(
                  60000, 60000, [] { return false; }, {}, 5);
            }),
            "Server has gracefully disconnected you, possibly because the connection was idle "
            "for too long.");
  EXPECT_EQ(client.SessionState, ssDroppedByServer);
}

// A connection that says nothing at all for longer than the read deadline is taken for dead.
TEST_F(Live, IdleSilentPastTheReadDeadlineTimesOut) {
  Selected(5);
  Capabilities({u"IDLE"});
  script.Expect("C3 IDLE", "+ idling\r\n");
  EXPECT_EQ(RaisedMessage<EIdReadTimeout>([&] {
              client.Idle(
                  60000, 20, [] { return false; }, {}, 5);
            }),
            "Read timed out.");
}

}  // namespace
