// inbox-count --watch in the bar formats the way the bars run it, against scripted servers over
// TLS with the test CA: polybar's one pipe for standard output and standard error, i3blocks'
// JSON lines. Each line a bar shows is a count or a stale mark, whatever the server does, and
// the reasons go to standard error only where that is not the bar's pipe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WatchConversations.h"
#include "support/Json.h"
#include "support/TestCA.h"
#include "support/ToolRun.h"

using namespace idtest;

namespace {

using std::chrono::seconds;

// Where the tool's standard error goes: the pipe of standard output, as polybar runs a script, or
// a file of its own (2>>FILE, or i3blocks' own pipe).
using Err = RunningTool::Errors;

// inbox-count with the password on standard input and its standard output read line by line.
std::unique_ptr<RunningTool> Bar(std::vector<std::string> args, const std::string& caFile,
                                 Err err) {
  args.insert(args.begin(), ID_INBOX_COUNT);
  return std::make_unique<RunningTool>(RunningTool::Launch{.args = std::move(args),
                                                           .env = {"SSL_CERT_FILE=" + caFile},
                                                           .input = "secret\n",
                                                           .errors = err});
}

// A port of the loopback address that nothing listens on (while no one else takes it).
uint16_t ClosedPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  close(s);
  return ntohs(address.sin_port);
}

// The scripted INBOX holds 3 messages, 2 of them unseen.
const std::string UnseenColour = "#f0c674", StaleColour = "#cc6666";

class InboxCountBars : public ::testing::Test {
 protected:
  // Every session is lost at IDLE: fresh and stale lines in turn, with the watch's back-off.
  void ServeSessionsLostAtIdle() {
    Play play;
    play.Answers = {{"IDLE", {"+ idling\r\n", After::Close}}};
    conversations_ = std::make_unique<WatchConversations>(std::vector<Play>{play});
    server_ = std::make_unique<ScriptedServer>(ScriptedServer::Options{
        .Mode = ScriptedServer::Security::ImplicitTLS,
        .TLS = {ca_.Localhost()},
        .Handler = [this](ScriptedConn& conn) { conversations_->Serve(conn); },
        .IoTimeout = seconds(60)});
    port_ = server_->Port();
  }
  void NothingListens() { port_ = ClosedPort(); }

  std::unique_ptr<RunningTool> Start(std::vector<std::string> args, Err err) {
    args.insert(args.begin(), "--watch");
    args.insert(args.end(), {"127.0.0.1", std::to_string(port_), "alice"});
    return Bar(std::move(args), ca_.CAFile(), err);
  }

  TestCA ca_;
  std::unique_ptr<WatchConversations> conversations_;
  std::unique_ptr<ScriptedServer> server_;
  uint16_t port_ = 0;
};

// Run as polybar runs it (standard error on the same pipe): the unseen count, then the last
// count marked stale while the connection is down; no line of the error in between.
TEST_F(InboxCountBars, PolybarShowsTheCountOrTheStaleMarkOnly) {
  ServeSessionsLostAtIdle();
  std::unique_ptr<RunningTool> bar = Start({"--format", "polybar"}, Err::OnOutput);
  const std::vector<std::string> lines = bar->Lines(4);
  const std::vector<std::string> expected{
      "%{F" + UnseenColour + "}2%{F-}", "%{F" + StaleColour + "}2?%{F-}",
      "%{F" + UnseenColour + "}2%{F-}", "%{F" + StaleColour + "}2?%{F-}"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(bar->Stop(), 0);
}

// The server down from the start: the stale mark of a figure never known, never the error
// (polybar showed "127.0.0.1:PORT: Socket Error # 111" here).
TEST_F(InboxCountBars, PolybarShowsTheStaleMarkWhileTheServerIsDown) {
  NothingListens();
  std::unique_ptr<RunningTool> bar =
      Start({"--format", "polybar", "--timeout", "2"}, Err::OnOutput);
  // The first attempt and the one after a second's back-off.
  EXPECT_EQ(bar->NextLine(), "%{F" + StaleColour + "}?%{F-}");
  EXPECT_EQ(bar->NextLine(seconds(3)), std::nullopt) << "a line besides the stale mark";
  EXPECT_EQ(bar->Stop(), 0);
}

// Standard error of its own (2>>FILE in polybar's exec): the reason is written there, the bar's
// lines are as before.
TEST_F(InboxCountBars, PolybarReasonsGoToAStandardErrorOfTheirOwn) {
  NothingListens();
  std::unique_ptr<RunningTool> bar = Start({"--format", "polybar"}, Err::ToFile);
  EXPECT_EQ(bar->NextLine(), "%{F" + StaleColour + "}?%{F-}");
  EXPECT_EQ(bar->Stop(), 0);
  EXPECT_NE(bar->Err().find("127.0.0.1:" + std::to_string(port_) + ": "), std::string::npos)
      << bar->Err();
}

// i3blocks (format=json, interval=persist): one object a line, the count in full_text and the
// colour of its state.
TEST_F(InboxCountBars, I3blocksGetsOneJsonObjectPerChange) {
  ServeSessionsLostAtIdle();
  std::unique_ptr<RunningTool> bar = Start({"--format", "i3blocks", "--show", "both"}, Err::ToFile);
  const std::vector<std::string> lines = bar->Lines(2);
  ASSERT_EQ(lines.size(), 2u) << bar->Err();
  const Json fresh = Json::Parse(lines[0]), stale = Json::Parse(lines[1]);
  EXPECT_EQ(fresh["full_text"].AsString(), "2/3");
  EXPECT_EQ(fresh["color"].AsString(), UnseenColour);
  EXPECT_EQ(stale["full_text"].AsString(), "2/3?");
  EXPECT_EQ(stale["color"].AsString(), StaleColour);
  EXPECT_EQ(bar->Stop(), 0);
  EXPECT_NE(bar->Err().find("127.0.0.1:"), std::string::npos) << "the reason: " << bar->Err();
}

// The text format of the README's older snippets, asked for the unseen: every line a figure.
TEST_F(InboxCountBars, TextShowsTheUnseenAndTheStaleMark) {
  ServeSessionsLostAtIdle();
  std::unique_ptr<RunningTool> bar = Start({"--show", "unseen"}, Err::ToFile);
  const std::vector<std::string> lines = bar->Lines(2);
  EXPECT_EQ(lines, (std::vector<std::string>{"2", "2?"})) << bar->Err();
  EXPECT_EQ(bar->Stop(), 0);
}

}  // namespace
