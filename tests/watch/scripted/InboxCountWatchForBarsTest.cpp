// inbox-count --watch the way a status bar runs it, against scripted servers over TLS with the
// test CA: a bar that ends closes the pipe it reads (and may leave SIGPIPE ignored), a terminal
// that closes sends SIGHUP, and a keyring may still be locked at the first login. The watch ends
// with LOGOUT when its standard output goes, and a password command that fails is a stale line
// that the watch tries again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
#include "support/ToolRun.h"

using namespace idtest;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPassword = "Tr0ub4dor&3";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using Output = RunningTool::Output;

// How the tool is started.
struct Launch {
  std::vector<std::string> args;
  Output output = Output::Pipe;
  // Signals the tool inherits ignored (SIGPIPE from a bar, SIGHUP from nohup); every other signal
  // starts with its default action, and none is blocked.
  std::vector<int> ignored{};
  std::string input = kPassword + "\n";
};

// inbox-count with its standard output read line by line (or /dev/full), its standard input from
// a file, standard error into a file.
RunningTool::Launch BarLaunch(const Launch& launch, const std::string& caFile) {
  std::vector<std::string> argv{ID_INBOX_COUNT};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  return {.args = std::move(argv),
          .env = {"SSL_CERT_FILE=" + caFile},
          .input = launch.input,
          .output = launch.output,
          .ignored = launch.ignored};
}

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
  std::unique_ptr<RunningTool> Start(Launch launch) {
    for (const std::string& word : Server()) launch.args.push_back(word);
    return std::make_unique<RunningTool>(BarLaunch(launch, ca_.CAFile()));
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
  std::unique_ptr<RunningTool> tool =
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
    std::unique_ptr<RunningTool> tool = Start({.args = {"--watch"}});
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
    std::unique_ptr<RunningTool> tool = Start({.args = {"--watch"}, .ignored = {SIGHUP}});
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
    std::unique_ptr<RunningTool> tool = Start(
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
    std::unique_ptr<RunningTool> tool = Start(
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
  RunningTool tool(BarLaunch({.args = {"--watch", "--format", "json", "127.0.0.1", port, "alice"}},
                             ca_.CAFile()));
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
