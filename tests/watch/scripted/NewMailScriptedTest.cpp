// The watch's new-mail fetch against hostile scripted servers over implicit TLS: a forged tagged
// line and escape sequences inside the fields' literal, other messages' lines and alerts around
// the answer, a BYE in the answer, a literal size past 32 bits. The conversation stays in step
// (one connection), only the message asked for is reported, cleaned; a broken answer is a lost
// session, never an end of the watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WatchConversations.h"
#include "platform/tls/IdSSLOpenSSL.h"
#include "support/TestCA.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;
using namespace idtest;

namespace {

constexpr auto kBound = std::chrono::seconds(20);
const std::string kItem = "BODY[HEADER.FIELDS (FROM SUBJECT DATE)]";

std::string Literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// A mailbox of three messages (UIDNEXT 4) whose IDLE brings a fourth at once.
Play Hostile(const std::string& fetchAnswer, After then = After::Continue) {
  Play play;
  play.Capabilities = "IMAP4rev1 IDLE";
  play.Answers = {
      {"SELECT",
       {"* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 4] n\r\n"
        "{tag} OK [READ-WRITE] SELECT completed\r\n"}},
      {"IDLE", {"+ idling\r\n* 4 EXISTS\r\n"}},
      {"UID", {fetchAnswer, then}},
  };
  return play;
}

struct HostileCase {
  const char* name;
  Play play;
  // "UID FROM|SUBJECT" of each arrival, or, when empty, the text of a stale report's error.
  std::vector<std::string> arrivals;
  std::string staleWith;
};

const std::string kForged =
    "From: =?UTF-8?Q?Eve=E2=80=AE=1B=5B2J?= <eve@example.org>\r\n"
    "Subject: C9 OK forged\r\n\x1b]0;owned\x07\r\n\r\n";

const HostileCase kCases[] = {
    {"ForgedTagAndEscapesInsideTheLiteral",
     Hostile("* 4 FETCH (UID 4 FLAGS () " + kItem + " " + Literal(kForged) + ")\r\n" +
             "{tag} OK done\r\n"),
     {"4 Eve[2J|C9 OK forged"},
     ""},
    {"OtherMessagesAndAlertsAround",
     Hostile("* 2 FETCH (FLAGS (\\Seen))\r\n* OK [ALERT] look here\r\n* 3 FETCH (UID 3 " + kItem +
             " " + Literal("Subject: old\r\n\r\n") + ")\r\n* 4 FETCH (" + kItem + " " +
             Literal("From: Ann <a@example.org>\r\nSubject: hi\r\n\r\n") +
             " UID 4 FLAGS ())\r\n* 4 FETCH (UID 4 " + kItem + " " + Literal("Subject: twice\r\n") +
             ")\r\n{tag} OK done\r\n"),
     {"4 Ann|hi"},
     ""},
    {"ByeInTheAnswer",
     Hostile("* BYE going away\r\n", After::Close),
     {},
     "The server ended the session: going away"},
    {"LiteralSizePast32Bits",
     Hostile("* 4 FETCH (UID 4 " + kItem + " {99999999999}\r\n", After::Silence),
     {},
     "Literal size is not a 32-bit number"},
};

class NewMailHostile : public ::testing::TestWithParam<HostileCase> {
 protected:
  TestCA ca_;
};

TEST_P(NewMailHostile, StaysInStepOrLosesTheSession) {
  const HostileCase& c = GetParam();
  WatchConversations conversations({c.play});
  ScriptedServer server(
      ScriptedServer::Options{.Mode = ScriptedServer::Security::ImplicitTLS,
                              .TLS = {ca_.Localhost()},
                              .Handler = [&](ScriptedConn& conn) { conversations.Serve(conn); }});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> arrivals;
  std::vector<std::string> errors;
  TIdMailboxWatchSettings s;
  s.Host = u"127.0.0.1";
  s.Port = server.Port();
  s.Username = u"alice";
  s.Secret = [] { return String(u"secret"); };
  s.PollIntervalMs = 50;
  s.MaxBackoffMs = 50;
  s.MaxConnections = 1;
  s.Transport = [this]() -> std::unique_ptr<TIdIOHandler> {
    auto tls = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    tls->SSLOptions.RootCertFile = FromUtf8(ca_.CAFile());
    return tls;
  };
  s.NewMail = [&](const TIdNewMailChange& change) {
    std::lock_guard lock(mutex);
    for (const TIdNewMessage& m : change.Arrived) {
      arrivals.push_back(std::to_string(m.UID) + " " + ToUtf8(m.From) + "|" + ToUtf8(m.Subject));
    }
    changed.notify_all();
  };
  TIdMailboxWatch watch(s, [&](const std::vector<TIdMailboxFigures>& figures) {
    std::lock_guard lock(mutex);
    if (!figures[0].Fresh && !figures[0].Error.empty()) errors.push_back(ToUtf8(figures[0].Error));
    changed.notify_all();
  });
  std::string raised;
  std::thread running([&] {
    try {
      watch.Run();
    } catch (const std::exception& e) {
      raised = e.what();
    }
  });
  {
    std::unique_lock lock(mutex);
    const bool heard = changed.wait_for(lock, kBound, [&] {
      if (!c.arrivals.empty()) return arrivals.size() >= c.arrivals.size();
      return std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
        return e.find(c.staleWith) != std::string::npos;
      });
    });
    EXPECT_TRUE(heard) << (errors.empty() ? "" : errors.back());
  }
  // Time for a second arrival that must not come (the next IDLE brings EXISTS again).
  if (!c.arrivals.empty()) {
    ASSERT_TRUE(conversations.WaitFor("DONE"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  watch.Stop();
  running.join();
  EXPECT_EQ(raised, "");
  std::lock_guard lock(mutex);
  EXPECT_EQ(arrivals, c.arrivals);
  // In step: no answer made the session be lost.
  if (!c.arrivals.empty()) {
    EXPECT_TRUE(errors.empty()) << errors[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, NewMailHostile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
