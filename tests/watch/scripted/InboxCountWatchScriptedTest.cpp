// inbox-count --watch the way a user meets it, against scripted servers over TLS with the test CA
// (trusted through SSL_CERT_FILE): no echoed password on standard error or in the JSON lines,
// and SIGINT ending the process while the server never answers DONE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WatchConversations.h"
#include "support/TestCA.h"

extern char** environ;

using namespace idtest;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "Tr0ub4dor&3";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// inbox-count with its standard output read line by line as it comes, the password on its
// standard input, standard error into a file. Killed if a test leaves it running.
class Tool {
 public:
  Tool(const std::vector<std::string>& args, const std::string& caFile) {
    char pattern[] = "/tmp/inbox-count-watch-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ + "/in") << kPassword << "\n";
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    readEnd_ = ends[0];
    std::vector<std::string> argv{ID_INBOX_COUNT};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"SSL_CERT_FILE=" + caFile};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("SSL_CERT_FILE=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> argp, envp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (dir_ + "/in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT,
                                     0600);
    const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (rc != 0) throw std::runtime_error("cannot start inbox-count");
  }
  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(readEnd_);
    std::remove((dir_ + "/in").c_str());
    std::remove((dir_ + "/err").c_str());
    rmdir(dir_.c_str());
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // The next line of standard output; nothing at its end or when none comes within the bound.
  std::optional<std::string> NextLine(Clock::duration bound = seconds(20)) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        out_ += line + "\n";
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
  // The exit status once the process has ended within the bound; -1 when it did not exit by
  // itself (then it is killed).
  int Exit(Clock::duration bound = seconds(20)) {
    const auto deadline = Clock::now() + bound;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
    pid_ = -1;
    while (NextLine(milliseconds(0))) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int signal) const { kill(pid_, signal); }
  // Every line of standard output read so far.
  const std::string& Out() const { return out_; }
  std::string Err() const { return ReadFile(dir_ + "/err"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::string buffer_;
  std::string out_;
};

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
  std::unique_ptr<Tool> Start(std::vector<std::string> args) {
    args.insert(args.end(), {"127.0.0.1", std::to_string(server_->Port()), "alice"});
    return std::make_unique<Tool>(args, ca_.CAFile());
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
  std::unique_ptr<Tool> tool = Start(options);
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
  std::unique_ptr<Tool> tool = Start({"--watch", "--format", "json"});
  ASSERT_TRUE(tool->NextLine()) << tool->Err();
  ASSERT_TRUE(conversations_->WaitFor("IDLE"));
  std::this_thread::sleep_for(milliseconds(200));
  tool->Signal(SIGINT);
  EXPECT_EQ(tool->Exit(seconds(10)), 0) << "inbox-count did not end after SIGINT: " << tool->Err();
  EXPECT_TRUE(conversations_->WaitFor("DONE", milliseconds(0)));
}

}  // namespace
