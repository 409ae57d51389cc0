// The client against scripted servers that say true but awkward things: FETCH lines about other
// messages around the answer, alerts whose handler raises, literals where the grammar has none,
// responses far larger than any user needs, a flood before a command, a password echoed in odd
// places. Each case ends with the right answer (or a clear error) and the connection in step.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "platform/mime/IdMessage.h"
#include "platform/net/IdIOHandlerSocket.h"
#include "support/Raised.h"
#include "support/ScriptedServer.h"

using namespace idimap;

namespace {

using idtest::ScriptedConn;
using idtest::ScriptedServer;
using idtest::ScriptStep;

const char* const kPassword = "s3cr3t-pw";
const std::string kLogin = "C1 LOGIN \"u\" \"s3cr3t-pw\"";
const std::string kLoginOK = "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n";

std::string Literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

std::string Header(int i) {
  return "From: a@example.org\r\nSubject: message " + std::to_string(i) + "\r\n\r\n";
}

std::string Message(int i) {
  return Header(i) + "body " + std::to_string(i) + "\r\n";
}

std::string Select(const std::string& tag, int exists) {
  return "* " + std::to_string(exists) + " EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n";
}

// A client over a plain socket, logged in to the server, with INBOX of five messages selected.
struct Session {
  explicit Session(ScriptedServer& server) {
    imap.SetIOHandler(&io);
    imap.SetHost(u"127.0.0.1");
    imap.SetPort(server.Port());
    imap.ReadTimeout = 5000;
    imap.Username = u"u";
    imap.Password = FromUtf8(kPassword);
  }
  ~Session() { imap.SetIOHandler(nullptr); }

  TIdIOHandlerSocket io;
  TIdIMAP4 imap;
};

// --- A FETCH answer is the one that was asked for ----------------------------------------------

enum class Fetch { Header, Message, ByUID };

struct FetchCase {
  const char* name;
  Fetch fetch;
  std::string answer;  // everything the server sends before the tagged completion
  int subject;         // the message whose Subject must arrive
  TIdMessageFlagsSet flags;
  const char16_t* uid;
};

std::string FetchCommand(Fetch fetch) {
  switch (fetch) {
    case Fetch::Header:
      return "C3 FETCH 2 (RFC822.HEADER)";
    case Fetch::Message:
      return "C3 FETCH 2 (RFC822)";
    case Fetch::ByUID:
      return "C3 UID FETCH 42 (RFC822)";
  }
  return {};
}

bool RunFetch(TIdIMAP4& imap, Fetch fetch, TIdMessage& m) {
  switch (fetch) {
    case Fetch::Header:
      return imap.FetchHeader(2, m);
    case Fetch::Message:
      return imap.FetchMessage(2, m);
    case Fetch::ByUID:
      return imap.FetchFullMessage(42, true, false, m);
  }
  return false;
}

TEST(SoundAnswers, FetchTakesTheLineForTheMessageAskedAndReadsTheOthersWhole) {
  const TIdMessageFlagsSet seen = 1 << mfSeen;
  const TIdMessageFlagsSet deleted = 1 << mfDeleted;
  const std::string other = "* 3 FETCH (FLAGS (\\Deleted))\r\n";
  const std::string otherWithLiteral =
      "* 3 FETCH (BODY[HEADER] " + Literal(Header(3)) + " FLAGS (\\Deleted))\r\n";
  const std::string header2 = "* 2 FETCH (RFC822.HEADER " + Literal(Header(2)) + ")\r\n";
  const std::string message2 = "* 2 FETCH (FLAGS (\\Seen) RFC822 " + Literal(Message(2)) + ")\r\n";
  const FetchCase cases[] = {
      {"header: another message's flags first", Fetch::Header, other + header2, 2, 0, u""},
      {"header: another message's flags after", Fetch::Header, header2 + other, 2, 0, u""},
      {"header: another message's literal first", Fetch::Header, otherWithLiteral + header2, 2, 0,
       u""},
      {"header: another message's header item first", Fetch::Header,
       "* 3 FETCH (RFC822.HEADER " + Literal(Header(3)) + ")\r\n" + header2, 2, 0, u""},
      {"message: another message's flags first", Fetch::Message, other + message2, 2, seen, u""},
      {"message: another message's literal first", Fetch::Message, otherWithLiteral + message2, 2,
       seen, u""},
      {"message: another message's whole message first", Fetch::Message,
       "* 3 FETCH (RFC822 " + Literal(Message(3)) + ")\r\n" + message2 + other, 2, seen, u""},
      {"message: its own flags before and after are merged", Fetch::Message,
       "* 2 FETCH (FLAGS (\\Deleted))\r\n" + message2 + other + "* 2 FETCH (FLAGS (\\Deleted))\r\n",
       2, deleted, u""},
      {"uid: another UID's message first", Fetch::ByUID,
       "* 3 FETCH (UID 43 RFC822 " + Literal(Message(3)) + ")\r\n* 2 FETCH (UID 42 RFC822 " +
           Literal(Message(2)) + ")\r\n",
       2, 0, u"42"},
      {"uid: the UID after the literal, another's first", Fetch::ByUID,
       "* 3 FETCH (RFC822 " + Literal(Message(3)) + " UID 43)\r\n* 2 FETCH (RFC822 " +
           Literal(Message(2)) + " UID 42 FLAGS (\\Seen))\r\n",
       2, seen, u"42"},
      {"uid: another message's flags with its UID first", Fetch::ByUID,
       "* 3 FETCH (UID 43 FLAGS (\\Deleted))\r\n* 2 FETCH (UID 42 RFC822 " + Literal(Message(2)) +
           ")\r\n",
       2, 0, u"42"},
  };
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({.Script = {
                               {kLogin, kLoginOK},
                               {"C2 SELECT \"INBOX\"", Select("C2", 5)},
                               {FetchCommand(c.fetch), c.answer + "C3 OK done\r\n"},
                               {"C4 SELECT \"INBOX\"", Select("C4", 7)},
                           }});
    Session s(server);
    ASSERT_TRUE(s.imap.OpenSession(true));
    ASSERT_TRUE(s.imap.OpenMailbox(u"INBOX"));
    TIdMessage m;
    EXPECT_TRUE(RunFetch(s.imap, c.fetch, m));
    EXPECT_EQ(m.Subject, u"message " + IntToStr(c.subject));
    EXPECT_EQ(m.Flags, c.flags);
    EXPECT_EQ(m.UID, String(c.uid));
    // The whole response was read: the next command gets its own answer.
    ASSERT_TRUE(s.imap.OpenMailbox(u"INBOX"));
    EXPECT_EQ(s.imap.Mailbox().TotalMessageCount, 7);
  }
}

// Both retrieval modes, with another message's flags announced inside every answer.
TEST(SoundAnswers, RetrievalOnSelectGetsEveryMessageAmongUpdates) {
  for (const TIdRetrieveOnSelect mode : {rsHeaders, rsMessages}) {
    SCOPED_TRACE(mode == rsHeaders ? "headers" : "messages");
    std::vector<ScriptStep> script = {{kLogin, kLoginOK}, {"C2 SELECT \"INBOX\"", Select("C2", 3)}};
    for (int i = 1; i <= 3; ++i) {
      const std::string tag = "C" + std::to_string(i + 2);
      const std::string n = std::to_string(i);
      const std::string item = mode == rsHeaders ? "RFC822.HEADER" : "RFC822";
      const std::string bytes = mode == rsHeaders ? Header(i) : Message(i);
      const std::string other = "* " + std::to_string(4 - i) + " FETCH (FLAGS (\\Seen))\r\n";
      script.push_back({tag + " FETCH " + n + " (" + item + ")",
                        other + "* " + n + " FETCH (" + item + " " + Literal(bytes) + ")\r\n" +
                            other + tag + " OK done\r\n"});
    }
    ScriptedServer server({.Script = script});
    Session s(server);
    s.imap.RetrieveOnSelect = mode;
    ASSERT_TRUE(s.imap.OpenSession(true));
    ASSERT_TRUE(s.imap.OpenMailbox(u"INBOX"));
    const TIdMessageCollection& messages = *s.imap.Mailbox().Messages;
    ASSERT_EQ(messages.Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(messages[i].Msg().Subject, u"message " + IntToStr(i + 1));
  }
}

// --- Alerts once their response is complete ----------------------------------------------------

// Every alert of SELECT reaches the handler in the order it came, the drain's first and the
// tagged line's last; a handler that raises ends the selection, and the next command is in step.
TEST(SoundAnswers, AlertsFireInOrderOnceTheResponseIsReadAndAHandlerMayRaise) {
  ScriptedServer server(
      {.Script = {
           {kLogin, kLoginOK + "* OK [ALERT] one: before SELECT\r\n"},
           {"C2 SELECT \"INBOX\"",
            "* 5 EXISTS\r\n* OK [ALERT] two\r\n* NO [ALERT] three\r\n"
            "* OK [ALERT] four\r\nC2 OK [ALERT] five\r\n"},
           {"C3 SELECT \"INBOX\"", "* OK [ALERT] raise\r\n* 6 EXISTS\r\nC3 OK [ALERT] dropped\r\n"},
           {"C4 SELECT \"INBOX\"", Select("C4", 7)},
       }});
  Session s(server);
  s.imap.MilliSecsToWaitToClearBuffer = 200;  // the alert after LOGIN is waiting for the drain
  std::vector<std::string> alerts;
  std::vector<int32_t> counts;
  s.imap.OnAlert = [&](TObject*, const String& text) {
    alerts.push_back(ToUtf8(text));
    counts.push_back(s.imap.Mailbox().TotalMessageCount);
    if (text == u"raise") throw EIdException(u"stop here");
  };
  ASSERT_TRUE(s.imap.OpenSession(true));
  ASSERT_TRUE(s.imap.OpenMailbox(u"INBOX"));
  EXPECT_EQ(alerts,
            (std::vector<std::string>{"one: before SELECT", "two", "three", "four", "five"}));
  // The status parse has reached the first alert of its own lines when the earlier ones fire.
  EXPECT_EQ(counts, (std::vector<int32_t>{5, 5, 5, 5, 5}));

  alerts.clear();
  EXPECT_EQ(RaisedMessage<EIdException>([&] { s.imap.OpenMailbox(u"INBOX"); }), "stop here");
  EXPECT_EQ(alerts, (std::vector<std::string>{"raise"}));
  ASSERT_TRUE(s.imap.OpenMailbox(u"INBOX"));
  EXPECT_EQ(s.imap.Mailbox().TotalMessageCount, 7);
}

// --- Literals only where the grammar has them; bounds on what a response keeps -----------------

// "{n}" at the end of a status line's text is text: the answer comes at once, no bytes are
// awaited, and the next command is in step.
TEST(SoundAnswers, BracesEndingAStatusLineAreText) {
  ScriptedServer server(
      {.Script = {
           {kLogin, kLoginOK},
           {"C2 SELECT \"INBOX\"", "* OK counted {5}\r\n* 5 EXISTS\r\nC2 NO [LIMIT] busy {5}\r\n"},
           {"C3 SELECT \"INBOX\"", "+ {7}\r\n"},
           {"C4 SELECT \"INBOX\"", Select("C4", 7)},
       }});
  Session s(server);
  ASSERT_TRUE(s.imap.OpenSession(true));
  EXPECT_FALSE(s.imap.OpenMailbox(u"INBOX"));
  EXPECT_EQ(ToUtf8(s.imap.LastReply().ExtraLines()[0]), "[LIMIT] busy {5}");
  EXPECT_FALSE(s.imap.OpenMailbox(u"INBOX"));
  EXPECT_EQ(ToUtf8(s.imap.LastReply().Code()), "+");
  ASSERT_TRUE(s.imap.OpenMailbox(u"INBOX"));
  EXPECT_EQ(s.imap.Mailbox().TotalMessageCount, 7);
}

size_t KeptCharacters(const TIdReplyIMAP4& reply) {
  size_t size = 0;
  for (const String& line : reply.Text()) size += line.size();
  for (const String& line : reply.ExtraLines()) size += line.size();
  return size;
}

// Many literals of 1 MiB, in one line and over many lines: the response keeps at most its
// budget of literal bytes, reads the rest and drops it, and the next command is in step.
TEST(SoundAnswers, ResponseKeepsAtMostItsLiteralBudget) {
  const std::string mib(1024 * 1024, 'x');
  std::string oneLine = "* 1 FETCH (";
  for (int i = 0; i < 40; ++i) oneLine += "BODY[" + std::to_string(i) + "] " + Literal(mib) + " ";
  oneLine += ")\r\n";
  std::string manyLines;
  for (int i = 0; i < 40; ++i) {
    manyLines += "* " + std::to_string(i + 1) + " FETCH (BODY[] " + Literal(mib) + ")\r\n";
  }
  for (const std::string& lines : {oneLine, manyLines}) {
    ScriptedServer server({.Script = {
                               {kLogin, kLoginOK},
                               {"C2 SELECT \"INBOX\"", lines + Select("C2", 5)},
                               {"C3 SELECT \"INBOX\"", Select("C3", 7)},
                           }});
    Session s(server);
    ASSERT_TRUE(s.imap.OpenSession(true));
    ASSERT_TRUE(s.imap.OpenMailbox(u"INBOX"));
    EXPECT_EQ(s.imap.Mailbox().TotalMessageCount, 5);
    const size_t kept = KeptCharacters(s.imap.LastReply());
    EXPECT_GE(kept, 15u * 1024 * 1024);  // the budget was used...
    EXPECT_LE(kept, 17u * 1024 * 1024);  // ...and no more
    ASSERT_TRUE(s.imap.OpenMailbox(u"INBOX"));
    EXPECT_EQ(s.imap.Mailbox().TotalMessageCount, 7);
  }
}

// A server that never stops sending unsolicited lines (or "+" lines, or blank ones) before a
// command: the drain gives up after its limit, closes without LOGOUT and says why.
TEST(SoundAnswers, EndlessFloodBeforeACommandEndsTheConnection) {
  for (const std::string flood : {"* 1 RECENT\r\n", "+ more\r\n", "\r\n"}) {
    SCOPED_TRACE(flood);
    ScriptedServer server({.Handler = [&](ScriptedConn& conn) {
      conn.SendLine("* OK ready");
      if (conn.ReadLine() != kLogin) return;
      conn.Send(kLoginOK);
      std::string chunk;
      for (int i = 0; i < 4096; ++i) chunk += flood;
      // Until the client closes: then the send fails and the handler ends.
      for (;;) conn.Send(chunk);
    }});
    Session s(server);
    s.imap.MilliSecsToWaitToClearBuffer = 1000;
    ASSERT_TRUE(s.imap.OpenSession(true));
    const Raised r = RaisedAs<Exception>([&] { s.imap.OpenMailbox(u"INBOX"); });
    EXPECT_EQ(r.type, TypeName<EIdUnsolicitedFlood>());
    EXPECT_EQ(r.message,
              "Server sent more than 16 MiB of unsolicited data before a command; connection "
              "closed.");
    EXPECT_FALSE(s.imap.Connected());
    EXPECT_NO_THROW(s.imap.CloseSession(true));
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.ReceivedLines(), (std::vector<std::string>{kLogin}));
  }
}

// --- The password in no error text, whatever raises it -----------------------------------------

TEST(SoundAnswers, PasswordMaskedInConversionErrorsAndOddEchoes) {
  struct Case {
    const char* name;
    const char* password;
    std::string selectAnswer;  // the whole response
    std::string error;
  };
  const Case cases[] = {
      {"alert before EXISTS", "s3cr3t-pw",
       "* OK [ALERT] password s3cr3t-pw EXISTS\r\nC2 OK done\r\n",
       "''OK [ALERT] password ***'' is not a valid integer value"},
      {"numeric password as a count", "98765432109", "* 98765432109 EXISTS\r\nC2 OK done\r\n",
       "''***'' is not a valid integer value"},
      {"doubled", "s3cr3t-pw", "C2 BAD s3cr3t-pws3cr3t-pw\r\n", "******\r\n"},
      {"glued", "s3cr3t-pw", "C2 BAD pw=s3cr3t-pwx\r\n", "pw=***x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string login = std::string("C1 LOGIN \"u\" \"") + c.password + "\"";
    ScriptedServer server({.Script = {
                               {login, kLoginOK},
                               {"C2 SELECT \"INBOX\"", c.selectAnswer},
                           }});
    Session s(server);
    s.imap.Password = FromUtf8(c.password);
    ASSERT_TRUE(s.imap.OpenSession(true));
    Raised r = RaisedAs<Exception>([&] {
      if (!s.imap.OpenMailbox(u"INBOX")) s.imap.RaiseLastReplyError();
    });
    EXPECT_EQ(r.message, c.error);
    EXPECT_EQ(r.message.find(c.password), std::string::npos);
  }
}

}  // namespace
