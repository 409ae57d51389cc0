// Retrieval on select over a real socket from a scripted server that splits what it says about
// one message over several FETCH lines, as Courier does: the message literal on one line, its
// flags on a line of their own before the tagged completion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "platform/mime/IdMessage.h"
#include "platform/net/IdIOHandlerSocket.h"
#include "support/ScriptedServer.h"

using namespace idimap;

namespace {

using idtest::ScriptedServer;
using idtest::ScriptStep;

std::string Literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

std::string Message(int i) {
  return "From: a@example.org\r\nSubject: message " + std::to_string(i) + "\r\n\r\nbody " +
         std::to_string(i) + "\r\n";
}

struct FetchAnswer {
  const char* name;
  std::string answer;        // everything up to the tagged completion
  TIdMessageFlagsSet flags;  // the flags the message must end with
  std::vector<String> body;  // its body lines
};

// One connection: login, a SELECT of three messages, the three fetches, logout.
std::vector<ScriptStep> Script(const std::vector<FetchAnswer>& answers) {
  std::vector<ScriptStep> script = {
      {.Expect = "C1 LOGIN .*",
       .Reply = "* CAPABILITY IMAP4rev1\r\nC1 OK LOGIN Ok.\r\n",
       .Regex = true},
      {.Expect = "C2 SELECT \"INBOX\"",
       .Reply = "* FLAGS (\\Draft \\Answered \\Flagged \\Deleted \\Seen \\Recent)\r\n"
                "* OK [PERMANENTFLAGS (\\* \\Draft \\Answered \\Flagged \\Deleted \\Seen)] ok\r\n"
                "* 3 EXISTS\r\n* 3 RECENT\r\n* OK [UIDVALIDITY 1766300000] Ok\r\n"
                "C2 OK [READ-WRITE] Ok\r\n"}};
  int tag = 3;
  for (const FetchAnswer& a : answers) {
    const std::string t = "C" + std::to_string(tag);
    script.push_back({.Expect = t + " FETCH " + std::to_string(tag - 2) + " (RFC822)",
                      .Reply = a.answer + t + " OK FETCH completed.\r\n"});
    ++tag;
  }
  return script;
}

TEST(FetchScripted, FlagsOnALineOfTheirOwnReachTheMessage) {
  const TIdMessageFlagsSet seen = 1 << mfSeen;
  const TIdMessageFlagsSet recent = 1 << mfRecent;
  const std::vector<FetchAnswer> answers = {
      {"flags after the literal's line",
       "* 1 FETCH (RFC822 " + Literal(Message(1)) + ")\r\n* 1 FETCH (FLAGS (\\Seen \\Recent))\r\n",
       seen | recent,
       {u"body 1"}},
      {"an empty message, flags on the data line and after",
       "* 2 FETCH (FLAGS (\\Recent) RFC822 {0}\r\n)\r\n* 2 FETCH (FLAGS (\\Seen \\Recent))\r\n",
       seen | recent,
       {}},
      {"an unsolicited line for another message in between",
       "* 3 FETCH (RFC822 " + Literal(Message(3)) +
           ")\r\n* 1 FETCH (FLAGS (\\Deleted))\r\n* 3 FETCH (FLAGS (\\Seen \\Answered))\r\n",
       seen | (1 << mfAnswered),
       {u"body 3"}},
  };
  ScriptedServer server(
      {.Greeting = "* OK [CAPABILITY IMAP4rev1] Courier-IMAP ready.", .Script = Script(answers)});
  TIdIOHandlerSocket io;
  TIdIMAP4 client;
  client.SetIOHandler(&io);
  client.SetHost(u"127.0.0.1");
  client.SetPort(server.Port());
  client.ReadTimeout = 5000;
  client.Username = u"u";
  client.Password = u"p";
  client.RetrieveOnSelect = rsMessages;
  ASSERT_TRUE(client.OpenSession(true));
  ASSERT_TRUE(client.OpenMailbox(u"INBOX"));
  client.CloseSession(true);
  client.SetIOHandler(nullptr);

  TIdMessageCollection& messages = *client.Mailbox().Messages;
  ASSERT_EQ(messages.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(answers[i].name);
    TIdMessage& m = messages[i].Msg();
    EXPECT_EQ(m.Flags, answers[i].flags);
    EXPECT_EQ(m.Body().Items(), answers[i].body);
    EXPECT_EQ(m.Subject, answers[i].body.empty() ? u"" : u"message " + IntToStr(i + 1));
  }
  const std::vector<std::string> sent = server.ReceivedLines();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent.back(), "C6 LOGOUT");
}

}  // namespace
