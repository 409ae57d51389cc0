// inbox-count --watch in the bar formats the way the bars run it, against scripted servers over
// TLS with the test CA: polybar's one pipe for standard output and standard error, i3blocks'
// JSON lines. Each line a bar shows is a count or a stale mark, whatever the server does, and
// the reasons go to standard error only where that is not the bar's pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WatchConversations.h"
#include "support/Json.h"
#include "support/TestCA.h"

extern char** environ;

using namespace idtest;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Where the tool's standard error goes.
enum class Err {
  OnOutput,  // the pipe of standard output, as polybar runs a script
  ToFile,    // a file of its own (2>>FILE, or i3blocks' own pipe)
};

// inbox-count with the password on standard input and its standard output read line by line.
// Killed if a test leaves it running.
class Bar {
 public:
  Bar(std::vector<std::string> args, const std::string& caFile, Err err) {
    char pattern[] = "/tmp/inbox-count-bars-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ + "/in") << "secret\n";
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    readEnd_ = ends[0];
    args.insert(args.begin(), ID_INBOX_COUNT);
    std::vector<std::string> env{"SSL_CERT_FILE=" + caFile};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("SSL_CERT_FILE=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> argp, envp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (dir_ + "/in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    if (err == Err::OnOutput) {
      posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (rc != 0) throw std::runtime_error("cannot start inbox-count");
  }
  ~Bar() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(readEnd_);
    std::remove((dir_ + "/in").c_str());
    std::remove((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }
  Bar(const Bar&) = delete;
  Bar& operator=(const Bar&) = delete;

  // The next line the bar reads; nothing when none comes within the bound.
  std::optional<std::string> NextLine(Clock::duration bound = seconds(20)) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{readEnd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(readEnd_, chunk, sizeof chunk);
      if (got == 0) return std::nullopt;
      if (got > 0) buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  // The first count lines; fewer when the tool stops writing.
  std::vector<std::string> Lines(size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
      std::optional<std::string> line = NextLine();
      if (!line) break;
      lines.push_back(std::move(*line));
    }
    return lines;
  }
  // Ends the watch as a bar does on its way out; its exit status, -1 when it hung.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + seconds(20);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Err() const {
    std::ifstream in(dir_ + "/err", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::string buffer_;
};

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

  std::unique_ptr<Bar> Start(std::vector<std::string> args, Err err) {
    args.insert(args.begin(), "--watch");
    args.insert(args.end(), {"127.0.0.1", std::to_string(port_), "alice"});
    return std::make_unique<Bar>(std::move(args), ca_.CAFile(), err);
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
  std::unique_ptr<Bar> bar = Start({"--format", "polybar"}, Err::OnOutput);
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
  std::unique_ptr<Bar> bar = Start({"--format", "polybar", "--timeout", "2"}, Err::OnOutput);
  // The first attempt and the one after a second's back-off.
  EXPECT_EQ(bar->NextLine(), "%{F" + StaleColour + "}?%{F-}");
  EXPECT_EQ(bar->NextLine(seconds(3)), std::nullopt) << "a line besides the stale mark";
  EXPECT_EQ(bar->Stop(), 0);
}

// Standard error of its own (2>>FILE in polybar's exec): the reason is written there, the bar's
// lines are as before.
TEST_F(InboxCountBars, PolybarReasonsGoToAStandardErrorOfTheirOwn) {
  NothingListens();
  std::unique_ptr<Bar> bar = Start({"--format", "polybar"}, Err::ToFile);
  EXPECT_EQ(bar->NextLine(), "%{F" + StaleColour + "}?%{F-}");
  EXPECT_EQ(bar->Stop(), 0);
  EXPECT_NE(bar->Err().find("127.0.0.1:" + std::to_string(port_) + ": "), std::string::npos)
      << bar->Err();
}

// i3blocks (format=json, interval=persist): one object a line, the count in full_text and the
// colour of its state.
TEST_F(InboxCountBars, I3blocksGetsOneJsonObjectPerChange) {
  ServeSessionsLostAtIdle();
  std::unique_ptr<Bar> bar = Start({"--format", "i3blocks", "--show", "both"}, Err::ToFile);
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
  std::unique_ptr<Bar> bar = Start({"--show", "unseen"}, Err::ToFile);
  const std::vector<std::string> lines = bar->Lines(2);
  EXPECT_EQ(lines, (std::vector<std::string>{"2", "2?"})) << bar->Err();
  EXPECT_EQ(bar->Stop(), 0);
}

}  // namespace
