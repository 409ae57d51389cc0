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
