// inbox-count --watch the way a status bar runs it, against scripted servers over TLS with the
// test CA: a bar that ends closes the pipe it reads (and may leave SIGPIPE ignored), a terminal
// that closes sends SIGHUP, and a keyring may still be locked at the first login. The watch ends
// with LOGOUT when its standard output goes, and a password command that fails is a stale line
// that the watch tries again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WatchConversations.h"
#include "support/Json.h"
#include "support/TestCA.h"
#include "support/ToolRun.h"

extern char** environ;

using namespace idtest;

namespace {

namespace fs = std::filesystem;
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

// Where the tool's standard output goes.
enum class Output {
  Pipe,     // a pipe the test reads and may close
  DevFull,  // /dev/full: every write fails with ENOSPC, and poll reports nothing
};

// How the tool is started.
struct Launch {
  std::vector<std::string> args;
  Output output = Output::Pipe;
  // Signals the tool inherits ignored (SIGPIPE from a bar, SIGHUP from nohup); every other signal
  // starts with its default action, and none is blocked.
  std::vector<int> ignored{};
  std::string input = kPassword + "\n";
};

// The test's own disposition of the signals, ignored while a child is started so that it
// inherits them so, then as before. Children are started one at a time.
class IgnoredWhileStarting {
 public:
  explicit IgnoredWhileStarting(const std::vector<int>& signals) : lock_(Mutex()) {
    for (int s : signals) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      saved_.emplace_back(s, sigaction_t{});
      sigaction(s, &ignore, &saved_.back().second);
    }
  }
  ~IgnoredWhileStarting() {
    for (auto& [s, old] : saved_) sigaction(s, &old, nullptr);
  }
  IgnoredWhileStarting(const IgnoredWhileStarting&) = delete;
  IgnoredWhileStarting& operator=(const IgnoredWhileStarting&) = delete;

 private:
  using sigaction_t = struct sigaction;
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> lock_;
  std::vector<std::pair<int, sigaction_t>> saved_;
};

// inbox-count with its standard output read line by line (or /dev/full), its standard input from
// a file, standard error into a file. Killed if a test leaves it running.
class BarTool {
 public:
  BarTool(const Launch& launch, const std::string& caFile) {
    char pattern[] = "/tmp/inbox-count-bar-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::ofstream(dir_ + "/in") << launch.input;
    int ends[2] = {-1, -1};
    if (launch.output == Output::Pipe) {
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      readEnd_ = ends[0];
    }
    std::vector<std::string> argv{ID_INBOX_COUNT};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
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
    if (launch.output == Output::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT,
                                     0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    for (int s : launch.ignored) sigdelset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = 0;
    {
      IgnoredWhileStarting ignored(launch.ignored);
      rc = posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (ends[1] >= 0) close(ends[1]);
    if (rc != 0) throw std::runtime_error("cannot start inbox-count");
  }
  ~BarTool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseOutput();
    fs::remove_all(dir_);
  }
  BarTool(const BarTool&) = delete;
  BarTool& operator=(const BarTool&) = delete;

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
      if (readEnd_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{readEnd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = read(readEnd_, chunk, sizeof chunk);
      if (got == 0) return std::nullopt;
      if (got > 0) buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  // Lines until one that the predicate accepts; nothing when none comes within the bound.
  template <typename Predicate>
  std::optional<std::string> LineWhere(Predicate accept, Clock::duration bound = seconds(20)) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      const std::optional<std::string> line =
          NextLine(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
      if (!line) return std::nullopt;
      if (accept(*line)) return line;
    }
    return std::nullopt;
  }
  // What the bar does when it ends: it closes the pipe it reads.
  void CloseOutput() {
    if (readEnd_ >= 0) close(readEnd_);
    readEnd_ = -1;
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
  // Whether the process still runs after the given time.
  bool RunsAfter(Clock::duration wait) const {
    std::this_thread::sleep_for(wait);
    return waitpid(pid_, nullptr, WNOHANG) == 0;
  }
  void Signal(int signal) const { kill(pid_, signal); }
  // Every line of standard output read so far.
  const std::string& Out() const { return out_; }
  std::string Err() const { return ReadFile(dir_ + "/err"); }
  std::string Dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::string buffer_;
  std::string out_;
};

Play Idle() {
  Play play;
  play.Capabilities = "IMAP4rev1 IDLE";
  return play;
}

class InboxCountWatchForBars : public ::testing::Test {
 protected:
  void SetUp() override { Serve({Idle()}); }
  void Serve(std::vector<Play> plays) {
    server_.reset();
    conversations_ = std::make_unique<WatchConversations>(std::move(plays));
    server_ = std::make_unique<ScriptedServer>(ScriptedServer::Options{
        .Mode = ScriptedServer::Security::ImplicitTLS,
        .TLS = {ca_.Localhost()},
        .Handler = [this](ScriptedConn& conn) { conversations_->Serve(conn); },
        .IoTimeout = seconds(60)});
  }
  std::vector<std::string> Server() const {
    return {"127.0.0.1", std::to_string(server_->Port()), "alice"};
  }
  std::string ServerName() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::unique_ptr<BarTool> Start(Launch launch) {
    for (const std::string& word : Server()) launch.args.push_back(word);
    return std::make_unique<BarTool>(launch, ca_.CAFile());
  }

  TestCA ca_;
  std::unique_ptr<WatchConversations> conversations_;
  std::unique_ptr<ScriptedServer> server_;
};

// --- Standard output going away ----------------------------------------------------------------

struct GoneCase {
  const char* name;
  Output output;
  std::vector<int> ignored;
  // What standard error ends with.
  std::string err;
};

void PrintTo(const GoneCase& c, std::ostream* os) {
  *os << c.name;
}

class InboxCountWatchOutputGone : public InboxCountWatchForBars,
                                  public ::testing::WithParamInterface<GoneCase> {};

// The reader of standard output closes while the session idles (nothing to print), or no line
// can be written at all: the watch ends by itself with LOGOUT and exit status 1 (the bound only
// catches a hang; the promise is a second or two).
TEST_P(InboxCountWatchOutputGone, EndsTheWatchWithLogout) {
  const GoneCase& c = GetParam();
  SCOPED_TRACE(c.name);
  std::unique_ptr<BarTool> tool =
      Start({.args = {"--watch", "--format", "json"}, .output = c.output, .ignored = c.ignored});
  if (c.output == Output::Pipe) {
    ASSERT_TRUE(tool->NextLine()) << tool->Err();
    ASSERT_TRUE(conversations_->WaitFor("IDLE"));
    std::this_thread::sleep_for(milliseconds(200));
    tool->CloseOutput();
  }
  EXPECT_EQ(tool->Exit(seconds(10)), 1) << "inbox-count outlived its output: " << tool->Err();
  EXPECT_TRUE(conversations_->WaitFor("LOGOUT", seconds(1)));
  const std::string err = tool->Err();
  ASSERT_GE(err.size(), c.err.size()) << err;
  EXPECT_EQ(err.substr(err.size() - c.err.size()), c.err) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, InboxCountWatchOutputGone,
    ::testing::Values(
        GoneCase{"pipe closed, SIGPIPE ignored",
                 Output::Pipe,
                 {SIGPIPE},
                 "inbox-count: standard output was closed; the watch has ended.\n"},
        GoneCase{"pipe closed, SIGPIPE default",
                 Output::Pipe,
                 {},
                 "inbox-count: standard output was closed; the watch has ended.\n"},
        GoneCase{"every write fails",
                 Output::DevFull,
                 {SIGPIPE},
                 "inbox-count: cannot write to standard output (No space left on device); the "
                 "watch has ended.\n"}),
    [](const ::testing::TestParamInfo<GoneCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

// SIGHUP (the terminal closed) ends the watch as SIGTERM does; under nohup, which ignores it,
// the watch goes on.
TEST_F(InboxCountWatchForBars, SighupEndsTheWatchUnlessIgnored) {
  {
    SCOPED_TRACE("SIGHUP default");
    std::unique_ptr<BarTool> tool = Start({.args = {"--watch"}});
    ASSERT_TRUE(tool->NextLine()) << tool->Err();
    ASSERT_TRUE(conversations_->WaitFor("IDLE"));
    tool->Signal(SIGHUP);
    EXPECT_EQ(tool->Exit(seconds(10)), 0) << tool->Err();
    EXPECT_TRUE(conversations_->WaitFor("LOGOUT", seconds(1)));
    EXPECT_EQ(tool->Err(), "");
  }
  Serve({Idle()});
  {
    SCOPED_TRACE("SIGHUP ignored");
    std::unique_ptr<BarTool> tool = Start({.args = {"--watch"}, .ignored = {SIGHUP}});
    ASSERT_TRUE(tool->NextLine()) << tool->Err();
    ASSERT_TRUE(conversations_->WaitFor("IDLE"));
    tool->Signal(SIGHUP);
    EXPECT_TRUE(tool->RunsAfter(seconds(1)));
    EXPECT_FALSE(conversations_->WaitFor("LOGOUT", milliseconds(0)));
    tool->Signal(SIGTERM);
    EXPECT_EQ(tool->Exit(seconds(10)), 0) << tool->Err();
    EXPECT_TRUE(conversations_->WaitFor("LOGOUT", seconds(1)));
  }
}

// --- A password command that fails -------------------------------------------------------------

// A shell command that fails its first `failures` runs (counted in a file of dir), printing
// "keyring locked" on standard error, and then prints the password (from a file of dir, so that
// the command's text, which its failure names, does not hold it).
std::string LockedAtFirst(const std::string& dir, int failures) {
  std::ofstream(dir + "/password") << kPassword << "\n";
  return "n=$(cat '" + dir + "/runs' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + dir +
         "/runs'; if [ $n -le " + std::to_string(failures) +
         " ]; then echo 'keyring locked' >&2; exit 1; fi; cat '" + dir + "/password'";
}

std::string FailedWith(const std::string& command, int status) {
  return "the password command \"" + command + "\" failed with exit status " +
         std::to_string(status);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A keyring still locked at the first logins: stale lines with the command's failure as the
// reason (on standard output and, once, on standard error), no connection while it fails, then
// fresh figures once it gives the password.
TEST_F(InboxCountWatchForBars, FailingPasswordCommandIsStaleThenTriedAgain) {
  struct Row {
    const char* format;
    bool (*stale)(const std::string& line, const std::string& reason);
    bool (*fresh)(const std::string& line);
  } rows[] = {
      {"json",
       [](const std::string& line, const std::string& reason) {
         const Json v = Json::Parse(line);
         return v["stale"].AsBool() && v["messages"].IsNull() && v["error"].AsString() == reason;
       },
       [](const std::string& line) {
         const Json v = Json::Parse(line);
         return !v["stale"].AsBool() && v["messages"].AsInt() == 3 && v["unseen"].AsInt() == 2;
       }},
      {"waybar",
       // The tooltip is Pango markup, the reason in it escaped so.
       [](const std::string& line, const std::string&) {
         const Json v = Json::Parse(line);
         return v["class"].AsString() == "stale" &&
                v["tooltip"].AsString().find("failed with exit status 1") != std::string::npos;
       },
       [](const std::string& line) {
         const Json v = Json::Parse(line);
         return v["class"].AsString() == "unseen" && v["text"].AsString() == "2";
       }},
      // The count alone: the stale line is the text format's own mark.
      {"text",
       [](const std::string& line, const std::string&) {
         return line.find('?') != std::string::npos;
       },
       [](const std::string& line) { return line == "3"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    Serve({Idle()});
    const std::string dir = fs::temp_directory_path() / ("bar-locked-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directory(dir);
    const std::string command = LockedAtFirst(dir, 2);
    std::unique_ptr<BarTool> tool = Start(
        {.args = {"--watch", "--format", row.format, "--password-command", command}, .input = ""});
    const std::string reason = ServerName() + ": " + FailedWith(command, 1);
    const std::optional<std::string> first = tool->NextLine();
    ASSERT_TRUE(first) << tool->Err();
    EXPECT_TRUE(row.stale(*first, reason)) << *first;
    EXPECT_FALSE(conversations_->WaitFor("CONNECT", milliseconds(0)))
        << "a connection before the password";
    ASSERT_TRUE(tool->LineWhere(row.fresh)) << tool->Out() << tool->Err();
    EXPECT_EQ(ReadFile(dir + "/runs"), "3\n");
    tool->Signal(SIGTERM);
    EXPECT_EQ(tool->Exit(seconds(10)), 0);
    const std::string err = tool->Err();
    EXPECT_EQ(Occurrences(err, "keyring locked\n"), 2u) << err;
    EXPECT_EQ(Occurrences(err, reason + "\n"), 1u) << err;
    EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
    EXPECT_EQ(tool->Out().find(kPassword), std::string::npos) << tool->Out();
    fs::remove_all(dir);
  }
}

// Commands that never give a password keep the watch stale with their failure, its control
// characters escaped, and never connect; SIGTERM ends the watch with exit status 0.
TEST_F(InboxCountWatchForBars, PasswordCommandThatNeverWorksKeepsTheWatchStale) {
  const std::string nul = "printf 'se\\0cret\\n'";
  const std::string escape = "exit 7 # \x1b]0;title\x07";
  struct Row {
    std::string command;
    // The reason after the server's name, as standard error and the JSON error field show it.
    std::string reason;
  } rows[] = {
      {"exit 7", FailedWith("exit 7", 7)},
      {nul, "the password command \"" + nul +
                "\" printed a password that holds a NUL character, which cannot be sent"},
      {escape,
       "the password command \"exit 7 # \\u001b]0;title\\u0007\" failed with exit status 7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    Serve({Idle()});
    std::unique_ptr<BarTool> tool = Start(
        {.args = {"--watch", "--format", "json", "--password-command", row.command}, .input = ""});
    const std::optional<std::string> first = tool->NextLine();
    ASSERT_TRUE(first) << tool->Err();
    const Json v = Json::Parse(*first);
    EXPECT_TRUE(v["stale"].AsBool()) << *first;
    EXPECT_EQ(v["error"].AsString(), ServerName() + ": " + row.reason) << *first;
    EXPECT_EQ(first->find('\x1b'), std::string::npos) << *first;
    // Tried again after the back-off, with nothing new to print.
    EXPECT_FALSE(tool->NextLine(milliseconds(1500)));
    tool->Signal(SIGTERM);
    EXPECT_EQ(tool->Exit(seconds(10)), 0);
    EXPECT_FALSE(conversations_->WaitFor("CONNECT", milliseconds(0)));
    EXPECT_EQ(tool->Err(), ServerName() + ": " + row.reason + "\n");
  }
}

// A one-shot count has no second try: the failing command is an error, exit status 2, nothing on
// standard output and no connection.
TEST_F(InboxCountWatchForBars, FailingPasswordCommandStillEndsAOneShotCount) {
  const std::string dir = fs::temp_directory_path() / ("bar-once-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directory(dir);
  const std::string command = LockedAtFirst(dir, 1);
  std::vector<std::string> argv{ID_INBOX_COUNT, "--password-command", command};
  for (const std::string& word : Server()) argv.push_back(word);
  const ToolRun run = RunToEnd(argv, "", {"SSL_CERT_FILE=" + ca_.CAFile()}, seconds(30));
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "keyring locked\n" + FailedWith(command, 1) + "\n");
  EXPECT_EQ(ReadFile(dir + "/runs"), "1\n");
  EXPECT_FALSE(conversations_->WaitFor("CONNECT", milliseconds(0)));
  fs::remove_all(dir);
}

// --- A socket error ----------------------------------------------------------------------------

// Nothing listens: the system's reason is on the same line as the socket error, in the bar's
// reason and on standard error alike (the library's own text has it on a line of its own).
TEST_F(InboxCountWatchForBars, SocketErrorIsOneLineInTheReasonAndOnStandardError) {
  const std::string port = std::to_string(server_->Port());
  server_.reset();
  BarTool tool({.args = {"--watch", "--format", "json", "127.0.0.1", port, "alice"}}, ca_.CAFile());
  const std::optional<std::string> first = tool.NextLine();
  ASSERT_TRUE(first) << tool.Err();
  const std::string reason = "127.0.0.1:" + port + ": Socket Error # 111: Connection refused";
  const Json v = Json::Parse(*first);
  EXPECT_TRUE(v["stale"].AsBool()) << *first;
  EXPECT_EQ(v["error"].AsString(), reason) << *first;
  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Exit(seconds(10)), 0);
  EXPECT_EQ(tool.Err(), reason + "\n");
}

}  // namespace
