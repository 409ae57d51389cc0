// inbox-count against a scripted hostile server over TLS: what the server writes (escape
// sequences, NUL, bells, backspaces, C1 controls, bidirectional overrides, broken UTF-8) reaches
// standard error escaped and once, in a count and in a watch; and the password command, whose
// line is taken as soon as it is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/Json.h"
#include "support/ScriptedServer.h"
#include "support/TestCA.h"
#include "support/ToolRun.h"

using idtest::Json;
using idtest::RunToEnd;
using idtest::ScriptedConn;
using idtest::ScriptedServer;
using idtest::TestCA;
using idtest::ToolRun;

namespace {

// What the scripted server refuses, with which text.
struct Refusal {
  std::string command;  // LOGIN, SELECT, or empty: nothing
  std::string text;
};

// The command's word of a client line ("C2 SELECT INBOX" gives SELECT).
std::string CommandOf(const std::string& line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return line;
  return line.substr(space + 1, line.find(' ', space + 1) - space - 1);
}

// A server over implicit TLS that greets, then refuses the refusal's command with its text and
// answers everything else with OK (SELECT with 3 messages, LOGOUT with BYE first).
class RefusingServer {
 public:
  explicit RefusingServer(Refusal refusal)
      : refusal_(std::move(refusal)),
        server_({.Mode = ScriptedServer::Security::ImplicitTLS,
                 .TLS = {ca_.Localhost()},
                 .Handler = [this](ScriptedConn& conn) { Serve(conn); }}) {}

  std::string Port() const { return std::to_string(server_.Port()); }
  std::string Name() const { return std::string(ScriptedServer::Host()) + ":" + Port(); }
  std::vector<std::string> Env() const { return {"SSL_CERT_FILE=" + ca_.CAFile()}; }
  std::vector<std::string> ReceivedLines() const { return server_.ReceivedLines(); }

 private:
  void Serve(ScriptedConn& conn) const {
    conn.SendLine("* OK ready");
    for (;;) {
      const std::string line = conn.ReadLine();
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = CommandOf(line);
      if (command == "LOGOUT") {
        conn.Send("* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      }
      if (command == refusal_.command) {
        conn.Send(tag + " NO " + refusal_.text + "\r\n");
      } else if (command == "SELECT") {
        conn.Send("* 3 EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n");
      } else if (command == "LOGIN") {
        conn.Send(tag + " OK [CAPABILITY IMAP4rev1] done\r\n");
      } else {
        conn.Send(tag + " OK done\r\n");
      }
    }
  }

  TestCA ca_;
  Refusal refusal_;
  ScriptedServer server_;
};

// A server's text with every kind of byte a terminal acts on, and how standard error shows it
// (the client reads a byte that is no part of a UTF-8 sequence as ?), and where a watch's reason,
// which is one line, shows it otherwise.
struct Hostile {
  const char* what;
  std::string text;
  std::string shown;
  std::string shownByWatch = {};
};

std::vector<Hostile> HostileTexts() {
  return {
      {"escape sequences", "title\x1b]0;owned\x07\x1b[2J\x1b[31mred",
       "title\\u001b]0;owned\\u0007\\u001b[2J\\u001b[31mred"},
      {"NUL", std::string("before\0after", 12), "before\\u0000after"},
      {"bell, backspace, DEL", "ding\x07\x08\x08\x08xx\x7f",
       "ding\\u0007\\u0008\\u0008\\u0008xx\\u007f"},
      {"C1 control",
       "csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},
      {"bidirectional override", "file \xe2\x80\xaetxt.exe", "file \\u202etxt.exe"},
      {"broken UTF-8", "bad \xff\xc3(",
       "bad ?"
       "?("},
      {"CR inside the line", "one\rtwo", "one\ntwo", "one: two"},
  };
}

std::vector<std::string> Args(const RefusingServer& server, std::vector<std::string> options) {
  std::vector<std::string> args{ID_INBOX_COUNT};
  args.insert(args.end(), options.begin(), options.end());
  for (const std::string& a :
       {std::string(ScriptedServer::Host()), server.Port(), std::string("alice")}) {
    args.push_back(a);
  }
  return args;
}

TEST(InboxCountHostileServer, RefusalTextReachesStandardErrorEscapedAndOnce) {
  struct Path {
    const char* what;
    std::vector<std::string> options;
    std::string refused;
    int exitStatus;
    std::string before;  // what the tool says before the server's text
    bool watch = false;
  } paths[] = {
      {"count, login refused", {}, "LOGIN", 4, ""},
      {"count, mailbox refused", {"--format", "json"}, "SELECT", 5, ""},
      {"watch, login refused", {"--watch"}, "LOGIN", 4, "", true},
      {"watch, mailbox refused",
       {"--watch", "--format", "json"},
       "SELECT",
       5,
       "The server refused the mailbox INBOX: ",
       true},
  };
  for (const Path& path : paths) {
    for (const Hostile& hostile : HostileTexts()) {
      SCOPED_TRACE(std::string(path.what) + ", " + hostile.what);
      const RefusingServer server({path.refused, hostile.text});
      const ToolRun run = RunToEnd(Args(server, path.options), "secret\n", server.Env());
      EXPECT_EQ(run.exitStatus, path.exitStatus);
      const std::string& shown =
          path.watch && !hostile.shownByWatch.empty() ? hostile.shownByWatch : hostile.shown;
      EXPECT_EQ(run.err, server.Name() + ": " + path.before + shown + "\n");
      // What standard output carries of it is JSON, which escapes it too.
      const bool json =
          std::find(path.options.begin(), path.options.end(), "json") != path.options.end();
      for (size_t start = 0; json && start < run.out.size();) {
        const size_t end = run.out.find('\n', start);
        const Json value = Json::Parse(run.out.substr(start, end - start));
        EXPECT_EQ(value["error"].AsString().find('\x1b'), std::string::npos);
        start = end + 1;
      }
    }
  }
}

bool SentLogin(const RefusingServer& server) {
  const std::vector<std::string> lines = server.ReceivedLines();
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& line) { return CommandOf(line) == "LOGIN"; });
}

// A command that runs on after its line delays nothing; a secret that would change the LOGIN
// line is refused before any is sent, from the command and from standard input alike.
TEST(InboxCountHostileServer, PasswordCommandLineIsTakenAtOnceAndANulIsNeverSent) {
  const std::string nul = "printf 'se\\0cret\\n'";
  struct Row {
    const char* what;
    std::vector<std::string> options;
    std::string input;
    int exitStatus;
    std::string out;
    std::string err;
  } rows[] = {
      {"command that runs on",
       {"--password-command", "echo secret; sleep 60 2>/dev/null"},
       "",
       0,
       "3\n",
       ""},
      {"NUL from the command",
       {"--password-command", nul},
       "",
       2,
       "",
       "the password command \"" + nul +
           "\" printed a password that holds a NUL character, which cannot be sent\n"},
      {"NUL on standard input",
       {},
       std::string("se\0cret\n", 8),
       2,
       "",
       "The password on standard input holds a NUL character, which cannot be sent.\n"},
      {"CR on standard input",
       {"--auth", "plain"},
       "se\rcret\r\n",
       2,
       "",
       "The password on standard input holds a CR character, which cannot be sent.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const RefusingServer server({});
    // A bound against a hang: the command's sleep would hold a tool that waits for it 60 s.
    const ToolRun run =
        RunToEnd(Args(server, row.options), row.input, server.Env(), std::chrono::seconds(20));
    EXPECT_FALSE(run.killedAtDeadline);
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(SentLogin(server), row.exitStatus == 0);
  }
}

}  // namespace
