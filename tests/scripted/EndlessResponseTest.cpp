// The client against servers whose response never ends: lines after SELECT, updates after
// DONE, alerts while idling, a SEARCH line without an end, LIST lines without an end, FETCH lines
// about other messages, a greeting or a login continuation that never comes. Whatever the server
// sends, the client keeps a bounded part of one response: past it, it closes the connection without
// waiting for the rest (no LOGOUT) and raises EIdResponseTooLarge saying how much came.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "platform/mime/IdAttachmentSink.h"
#include "platform/mime/IdMessage.h"
#include "platform/net/IdIOHandlerSocket.h"
#include "support/Raised.h"
#include "support/ScriptedServer.h"

using namespace idimap;

namespace {

using idtest::ConnectionEnded;
using idtest::ScriptedConn;
using idtest::ScriptedServer;

// What a case's client does after logging in (and selecting INBOX, unless it is the login or
// the greeting that never ends).
enum class Step {
  Greeting,
  LoginLiteral,
  Select,
  Noop,
  Done,
  IdleWait,
  Updates,
  Search,
  List,
  Fetch,
  StreamedFetch,
};

struct EndlessCase {
  const char* name;
  Step step;
  std::string trigger;  // the command word after which the stream begins ("" at connect)
  std::string before;   // sent once the trigger came, before the stream
  std::string unit;     // the stream: this, again and again
};

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string block;
  while (block.size() < bytes) block += unit;
  return block;
}

// Answers every command soundly until the trigger, then streams for as long as the client reads.
void Serve(ScriptedConn& conn, const EndlessCase& c) {
  const std::string block = Repeat(c.unit, 64 * 1024);
  const auto stream = [&] {
    conn.Send(c.before);
    for (;;) conn.Send(block);
  };
  if (c.trigger.empty()) stream();
  conn.SendLine("* OK ready");
  for (;;) {
    const std::string line = conn.ReadLine();
    const std::string tag = line.substr(0, line.find(' '));
    const std::string command = line.substr(tag.size() + 1);
    if (command.rfind(c.trigger, 0) == 0) {
      if (c.step == Step::Done) {
        conn.Send(c.before);
        conn.ReadLine();  // DONE
        for (;;) conn.Send(block);
      }
      stream();
    }
    if (command.rfind("SELECT", 0) == 0) {
      conn.Send("* 5 EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n");
    } else if (command.rfind("CAPABILITY", 0) == 0) {
      conn.Send("* CAPABILITY IMAP4rev1 IDLE\r\n" + tag + " OK done\r\n");
    } else {
      conn.Send(tag + " OK done\r\n");
    }
  }
}

void RunStep(TIdIMAP4& imap, Step step) {
  if (step == Step::Greeting || step == Step::LoginLiteral) {
    imap.OpenSession(true);
    return;
  }
  ASSERT_TRUE(imap.OpenSession(true));
  ASSERT_TRUE(imap.OpenMailbox(u"INBOX") || step == Step::Select);
  TIdMessage message;
  TIdAttachmentCallbackSink sink(
      [](const String&, const TIdHeaderList&) { return std::make_unique<TMemoryStream>(); });
  switch (step) {
    case Step::Noop:
      imap.Noop();
      break;
    case Step::Done:
      imap.Idle(0, 60000, {}, {}, 10);  // DONE at once
      break;
    case Step::IdleWait:
      imap.Idle(60000, 60000, {}, {}, 10);
      break;
    case Step::Updates:
      imap.ReadUpdates(60000);
      break;
    case Step::Search:
      imap.CountUnseen();
      break;
    case Step::List: {
      std::vector<String> names;
      imap.ListMailboxNames(names);
      break;
    }
    case Step::Fetch:
      imap.FetchHeader(1, message);
      break;
    case Step::StreamedFetch:
      imap.FetchMessageStreamed(1, false, true, message, sink);
      break;
    default:
      break;
  }
}

// Each kind of collection against a stream that never ends. The stream ends only when the
// client closes; a case that does not end within the deadline fails.
TEST(EndlessResponse, EveryCollectionEndsTheConnectionWithAClearError) {
  const std::string line200 = "* OK " + std::string(193, 'x') + "\r\n";
  const EndlessCase cases[] = {
      {"greeting of capability lines", Step::Greeting, "", "", "* CAPABILITY IMAP4rev1 X\r\n"},
      {"login continuation", Step::LoginLiteral, "LOGIN", "", "* OK not yet\r\n"},
      {"lines after SELECT", Step::Select, "SELECT", "", "* 1 FETCH (FLAGS ())\r\n"},
      {"200-byte lines after SELECT", Step::Select, "SELECT", "", line200},
      {"EXISTS after NOOP", Step::Noop, "NOOP", "", "* 7 EXISTS\r\n"},
      {"EXISTS after DONE", Step::Done, "IDLE", "+ idling\r\n", "* 7 EXISTS\r\n"},
      {"alerts while idling", Step::IdleWait, "IDLE", "+ idling\r\n", "* OK [ALERT] look\r\n"},
      {"updates between commands", Step::Updates, "SELECT", "* 5 EXISTS\r\nC3 OK done\r\n",
       "* 2 EXPUNGE\r\n* 3 FETCH (FLAGS (\\Seen))\r\n"},
      {"SEARCH line without an end", Step::Search, "SEARCH", "* SEARCH", " 1 2 3 4 5 6 7 8"},
      {"a LIST of mailboxes without an end", Step::List, "LIST", "",
       "* LIST (\\HasNoChildren) \".\" INBOX.Archive.2024\r\n"},
      {"FETCH lines of another message", Step::Fetch, "FETCH", "",
       "* 2 FETCH (RFC822.HEADER {3}\r\nx\r\n)\r\n"},
      {"FETCH lines of another message, streamed", Step::StreamedFetch, "FETCH", "",
       "* 2 FETCH (BODY[] {3}\r\nx\r\n)\r\n"},
  };
  const std::regex message(
      "Server sent a response larger than the client takes \\([0-9]+ lines, [0-9]+ bytes so "
      "far\\); connection closed\\.");
  for (const EndlessCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer::Options options;
    options.Handler = [&c](ScriptedConn& conn) { Serve(conn, c); };
    ScriptedServer server(options);
    TIdIOHandlerSocket io;
    TIdIMAP4 imap;
    imap.SetIOHandler(&io);
    imap.SetHost(u"127.0.0.1");
    imap.SetPort(server.Port());
    imap.ReadTimeout = 20000;
    imap.Username = u"u";
    imap.Password = c.step == Step::LoginLiteral ? u"p\u00e4ss" : u"pass";
    const auto began = std::chrono::steady_clock::now();
    const Raised r = RaisedAs<Exception>([&] { RunStep(imap, c.step); });
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_EQ(r.type, TypeName<EIdResponseTooLarge>()) << r.message;
    EXPECT_TRUE(std::regex_match(r.message, message)) << r.message;
    EXPECT_FALSE(io.Connected());
    ASSERT_TRUE(server.WaitForConnections(1));
    for (const std::string& line : server.ReceivedLines()) {
      EXPECT_EQ(line.find("LOGOUT"), std::string::npos) << line;
    }
    imap.SetIOHandler(nullptr);
  }
}

}  // namespace
