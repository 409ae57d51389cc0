// An unexpected "* BYE" over memory transcripts, in every collection that may meet one: the
// session is over, the error keeps the client's fixed text and carries the server's own words.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Protocols/IdIMAP4.h"
#include "support/ImapTranscript.h"

using namespace idimap;

namespace {

const std::string kFixedText =
    "Server has gracefully disconnected you, possibly because the connection was idle for too "
    "long.";

// A client over a memory transcript, logged in with IDLE listed and INBOX selected.
class Bye : public ::testing::Test {
 public:
  Bye() : script(client) {
    client.Connect();
    client.SessionState = ssSelected;
    client.CapabilitiesKnown = true;
    client.Capabilities().Add(u"IDLE");
    client.TagCounter = 2;
    client.MilliSecsToWaitToClearBuffer = 0;
    client.Mailbox().TotalMessageCount = 5;
  }
  ~Bye() override {
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
    EXPECT_TRUE(script.Done());
  }

  // What the call raised; fails the test when it raised nothing or another class.
  EIdDisconnectedProbablyIdledOut ByeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const EIdDisconnectedProbablyIdledOut& e) {
      return e;
    }
    ADD_FAILURE() << "no EIdDisconnectedProbablyIdledOut";
    return EIdDisconnectedProbablyIdledOut(u"");
  }

  void Idle(int32_t renewalMs) {
    client.Idle(
        renewalMs, 60000, [] { return false; }, {}, 5);
  }

  TIdIMAP4 client;
  ImapTranscript script;
};

struct ByeCase {
  const char* name;
  // Sets up the transcript with serverBye where the server leaves, and runs the client's call.
  std::function<void(Bye&, const std::string& serverBye)> run;
};

class ByeIn : public Bye, public ::testing::WithParamInterface<ByeCase> {};

const ByeCase kCollections[] = {
    {"CommandResponse",
     [](Bye& t, const std::string& bye) {
       t.script.Expect("C3 NOOP", "* 6 EXISTS\r\n" + bye + "C3 OK done\r\n");
       t.client.Noop();
     }},
    {"StatusResponse",
     [](Bye& t, const std::string& bye) {
       t.script.Expect("C3 STATUS \"Work\" (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)", bye);
       TIdIMAP4MailboxStatus status;
       t.client.StatusMailbox(u"Work", status);
     }},
    {"AmongSearchAnswers",
     [](Bye& t, const std::string& bye) {
       t.script.Expect("C3 SEARCH UNSEEN", "* SEARCH 2 5\r\n" + bye);
       t.client.CountUnseen();
     }},
    {"IdleBeforeItsContinuation",
     [](Bye& t, const std::string& bye) {
       t.script.Expect("C3 IDLE", bye);
       t.Idle(60000);
     }},
    {"WhileIdling",
     [](Bye& t, const std::string& bye) {
       t.script.Expect("C3 IDLE", "+ idling\r\n* 6 EXISTS\r\n" + bye);
       t.Idle(60000);
     }},
    {"AnswerToDone",
     [](Bye& t, const std::string& bye) {
       t.script.Expect("C3 IDLE", "+ idling\r\n").Expect("DONE", bye);
       t.Idle(20);
     }},
    {"BetweenCommands",
     [](Bye& t, const std::string& bye) {
       // What follows a command's answer is read as the server's own news.
       t.script.Expect("C3 NOOP", "C3 OK done\r\n* 6 EXISTS\r\n" + bye);
       t.client.Noop();
       t.client.ReadUpdates(50);
     }},
};

// Every collection: the class and the fixed text of the window, the state the session is left
// in, and the server's words beside them, trimmed.
TEST_P(ByeIn, CarriesTheServersWordsBesideTheFixedText) {
  const EIdDisconnectedProbablyIdledOut e =
      ByeOf([&] { GetParam().run(*this, "* BYE   Server shutting down.  \r\n"); });
  EXPECT_EQ(std::string(e.what()), kFixedText);
  EXPECT_EQ(ToUtf8(e.ServerText()), "Server shutting down.");
  EXPECT_EQ(ToUtf8(e.Reason()), "The server ended the session: Server shutting down.");
  EXPECT_EQ(client.SessionState, ssDroppedByServer);
  EXPECT_FALSE(client.Connected());
}

// A goodbye without words leaves the fixed text as the reason too; the key word in any case.
TEST_P(ByeIn, WithoutWordsTheReasonIsTheFixedText) {
  const EIdDisconnectedProbablyIdledOut e = ByeOf([&] { GetParam().run(*this, "* bye \r\n"); });
  EXPECT_EQ(std::string(e.what()), kFixedText);
  EXPECT_EQ(ToUtf8(e.ServerText()), "");
  EXPECT_EQ(ToUtf8(e.Reason()), kFixedText);
  EXPECT_EQ(client.SessionState, ssDroppedByServer);
}

// A server that echoes the password in its goodbye: the words are masked as every error text.
TEST_P(ByeIn, TheServersWordsAreMasked) {
  client.Password = u"Tr0ub4dor&3";
  const EIdDisconnectedProbablyIdledOut e = ByeOf(
      [&] { GetParam().run(*this, "* BYE closing for \"Tr0ub4dor&3\" and Tr0ub4dor&3\r\n"); });
  EXPECT_EQ(ToUtf8(e.ServerText()), "closing for \"***\" and ***");
  EXPECT_EQ(std::string(e.what()), kFixedText);
}

INSTANTIATE_TEST_SUITE_P(Collections, ByeIn, ::testing::ValuesIn(kCollections),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the key word BYE after "*" is the goodbye: a data line whose text has it is not.
TEST_F(Bye, OnlyTheKeyWordIsTheGoodbye) {
  script.Expect("C3 NOOP", "* 7 BYE odd\r\n* OK BYE is not the word here\r\nC3 OK done\r\n");
  EXPECT_TRUE(client.Noop());
  EXPECT_EQ(client.SessionState, ssSelected);
}

// LOGOUT expects the goodbye: its words are the response, not an error.
TEST_F(Bye, LogoutTakesItsGoodbye) {
  script.Expect("C3 LOGOUT", "* BYE Server shutting down.\r\nC3 OK done\r\n");
  EXPECT_EQ(client.SendTaggedCommand(u"C3", u"LOGOUT", {u"BYE"}), u"OK");
}

}  // namespace

namespace {

// A goodbye in the middle of a SASL login (too many logins, a server going down): the same
// error with the server's words, masked, and no LOGOUT after it.
TEST(ByeAtLogin, SaslConversationEndsWithTheServersWords) {
  TIdIMAP4 client;
  ImapTranscript script(client);
  TIdSASLPlain plain;
  plain.Username = u"joe";
  plain.Password = u"secret";
  client.Password = u"secret";
  client.AuthType = iatSASL;
  client.SASLMechanisms().Add(&plain);
  script.Server("* OK ready\r\n")
      .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nC1 OK done\r\n")
      .Expect("C2 AUTHENTICATE PLAIN", "+ \r\n")
      .Expect("AGpvZQBzZWNyZXQ=", "* BYE Too many logins for secret today\r\n");
  try {
    client.OpenSession(true);
    ADD_FAILURE() << "no EIdDisconnectedProbablyIdledOut";
  } catch (const EIdDisconnectedProbablyIdledOut& e) {
    EXPECT_EQ(std::string(e.what()), kFixedText);
    EXPECT_EQ(ToUtf8(e.ServerText()), "Too many logins for *** today");
  }
  EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(script.Sent().size(), 3u);  // no LOGOUT to a server that has left
}

}  // namespace
