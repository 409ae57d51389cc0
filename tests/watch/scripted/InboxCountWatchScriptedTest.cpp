// inbox-count --watch the way a user meets it, against scripted servers over TLS with the test CA
// (trusted through SSL_CERT_FILE): no echoed password on standard error or in the JSON lines,
// and SIGINT ending the process while the server never answers DONE.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WatchConversations.h"
#include "support/TestCA.h"
#include "support/ToolRun.h"

using namespace idtest;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPassword = "Tr0ub4dor&3";

class InboxCountWatch : public ::testing::Test {
 protected:
  void Serve(std::vector<Play> plays) {
    conversations_ = std::make_unique<WatchConversations>(std::move(plays));
    server_ = std::make_unique<ScriptedServer>(ScriptedServer::Options{
        .Mode = ScriptedServer::Security::ImplicitTLS,
        .TLS = {ca_.Localhost()},
        .Handler = [this](ScriptedConn& conn) { conversations_->Serve(conn); },
        .IoTimeout = seconds(60)});
  }
  // inbox-count with its standard output read line by line as it comes, the password on its
  // standard input, standard error into a file.
  std::unique_ptr<RunningTool> Start(std::vector<std::string> args) {
    args.insert(args.begin(), ID_INBOX_COUNT);
    args.insert(args.end(), {"127.0.0.1", std::to_string(server_->Port()), "alice"});
    return std::make_unique<RunningTool>(
        RunningTool::Launch{.args = std::move(args),
                            .env = {"SSL_CERT_FILE=" + ca_.CAFile()},
                            .input = kPassword + "\n"});
  }

  TestCA ca_;
  std::unique_ptr<WatchConversations> conversations_;
  std::unique_ptr<ScriptedServer> server_;
};

Play With(std::map<std::string, Answer> answers, std::string capabilities = "IMAP4rev1 IDLE") {
  Play play;
  play.Capabilities = std::move(capabilities);
  play.Answers = std::move(answers);
  return play;
}

struct EchoCase {
  const char* name;
  std::vector<Play> plays;
  std::string format;
  // What standard error shows, masked.
  std::string expected;
  // Whether the tool ends by itself (a refusal); otherwise SIGTERM after the stale line.
  bool exits = false;
  std::vector<std::string> options{};
  // Besides the password (or token) itself.
  std::vector<std::string> forbidden{};
};

std::vector<EchoCase> EchoCases() {
  Play byeGreeting;
  byeGreeting.Greeting = "* BYE too many connections for " + kPassword;
  return {
      {"RefusedSelectJson",
       {With({{"SELECT", {"{tag} NO [NONEXISTENT] password " + kPassword + " here\r\n"}}})},
       "json",
       "The server refused the mailbox INBOX: [NONEXISTENT] password *** here",
       true},
      {"RefusedSelectText",
       {With({{"SELECT", {"{tag} NO [NONEXISTENT] password " + kPassword + " here\r\n"}}})},
       "text",
       "The server refused the mailbox INBOX: [NONEXISTENT] password *** here",
       true},
      {"ByeGreetingAtReconnectJson",
       {With({{"IDLE", {"+ idling\r\n", After::Close}}}), byeGreeting},
       "json",
       "The server did not greet with OK: too many connections for ***"},
      {"ByeGreetingAtReconnectWaybar",
       {With({{"IDLE", {"+ idling\r\n", After::Close}}}), byeGreeting},
       "waybar",
       "The server did not greet with OK: too many connections for ***"},
      // The token read from standard input, sent by XOAUTH2 (its initial response begins with
      // the base64 of "user=alice").
      {"XOAuth2TokenJson",
       {With({{"SELECT", {"{tag} NO token " + kPassword + " in {auth}\r\n"}}},
             "IMAP4rev1 SASL-IR AUTH=XOAUTH2 IDLE")},
       "json",
       "The server refused the mailbox INBOX: token *** in ***",
       true,
       {"--auth", "xoauth2"},
       {"dXNlcj1hbGljZQ"}},
  };
}

class InboxCountWatchEcho : public InboxCountWatch,
                            public ::testing::WithParamInterface<EchoCase> {};

// Standard error and every line of standard output (the JSON error field, the Waybar tooltip)
// show the server's words with the password masked.
TEST_P(InboxCountWatchEcho, ShowsNoPassword) {
  const EchoCase& c = GetParam();
  SCOPED_TRACE(c.name);
  Serve(c.plays);
  std::vector<std::string> options{"--watch", "--format", c.format};
  options.insert(options.end(), c.options.begin(), c.options.end());
  std::unique_ptr<RunningTool> tool = Start(options);
  if (c.exits) {
    EXPECT_GT(tool->Exit(), 0);
  } else {
    bool seen = false;
    while (std::optional<std::string> line = tool->NextLine()) {
      if (line->find("greet") != std::string::npos) {
        seen = true;
        break;
      }
    }
    EXPECT_TRUE(seen) << "no stale line with the greeting's error: " << tool->Out();
    tool->Signal(SIGTERM);
    EXPECT_EQ(tool->Exit(), 0);
  }
  const std::string err = tool->Err();
  EXPECT_NE(err.find(c.expected), std::string::npos) << err;
  EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
  EXPECT_EQ(tool->Out().find(kPassword), std::string::npos) << tool->Out();
  for (const std::string& secret : c.forbidden) {
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(tool->Out().find(secret), std::string::npos) << tool->Out();
  }
  if (!c.exits) {
    EXPECT_NE(tool->Out().find("***"), std::string::npos) << tool->Out();
  }
}

INSTANTIATE_TEST_SUITE_P(EchoingServers, InboxCountWatchEcho, ::testing::ValuesIn(EchoCases()));

// Ctrl-C while the server never answers DONE: the process ends by itself, with exit status 0,
// after sending DONE (the bound only catches a hang; the promise is two seconds).
TEST_F(InboxCountWatch, SigintEndsTheWatchWhileTheServerNeverAnswersDone) {
  Serve({With({{"DONE", {"", After::Silence}}})});
  std::unique_ptr<RunningTool> tool = Start({"--watch", "--format", "json"});
  ASSERT_TRUE(tool->NextLine()) << tool->Err();
  ASSERT_TRUE(conversations_->WaitFor("IDLE"));
  std::this_thread::sleep_for(milliseconds(200));
  tool->Signal(SIGINT);
  EXPECT_EQ(tool->Exit(seconds(10)), 0) << "inbox-count did not end after SIGINT: " << tool->Err();
  EXPECT_TRUE(conversations_->WaitFor("DONE", milliseconds(0)));
}

}  // namespace
