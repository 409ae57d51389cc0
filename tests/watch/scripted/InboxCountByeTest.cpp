// inbox-count against a scripted server over TLS that leaves with "* BYE" and its reason: in a
// count and in a watch, the user reads the server's words (escaped, masked, on one line), and
// the client's fixed text only where the server gave none.
#include <gtest/gtest.h>

#include <atomic>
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

const std::string kPassword = "Tr0ub4dor&3";

std::string CommandOf(const std::string& line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return line;
  return line.substr(space + 1, line.find(' ', space + 1) - space - 1);
}

// Where the server says goodbye: in answer to the count's SELECT, or once a watch's IDLE has
// begun.
enum class ByeAt { Select, Idle };

// A server over implicit TLS that takes the login and SELECT, then says goodbye with its text
// and closes. A second session has its login refused, so that a watch ends by itself.
class LeavingServer {
 public:
  LeavingServer(std::string bye, ByeAt at)
      : bye_(std::move(bye)),
        at_(at),
        server_({.Mode = ScriptedServer::Security::ImplicitTLS,
                 .TLS = {ca_.Localhost()},
                 .Handler = [this](ScriptedConn& conn) { Serve(conn); }}) {}

  std::string Port() const { return std::to_string(server_.Port()); }
  std::string Name() const { return std::string(ScriptedServer::Host()) + ":" + Port(); }
  std::vector<std::string> Env() const { return {"SSL_CERT_FILE=" + ca_.CAFile()}; }
  // The client's lines, one a line, for a failure's message.
  std::string Received() const {
    std::string lines;
    for (const std::string& line : server_.ReceivedLines()) lines += line + "\n";
    return lines;
  }

 private:
  void Serve(ScriptedConn& conn) {
    const bool first = sessions_.fetch_add(1) == 0;
    conn.SendLine("* OK ready");
    for (;;) {
      const std::string line = conn.ReadLine();
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = CommandOf(line);
      if (command == "LOGIN" && !first) {
        conn.Send(tag + " NO [AUTHENTICATIONFAILED] no more today\r\n");
        return;
      }
      if (command == "LOGIN") {
        conn.Send(tag + " OK [CAPABILITY IMAP4rev1 IDLE] done\r\n");
      } else if (command == "SELECT" && at_ == ByeAt::Idle) {
        conn.Send("* 3 EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n");
      } else if (command == "SEARCH") {
        conn.Send("* SEARCH 2\r\n" + tag + " OK done\r\n");
      } else if (command == "IDLE") {
        conn.Send("+ idling\r\n" + bye_ + "\r\n");
        conn.Close(false);
        return;
      } else {
        conn.Send(bye_ + "\r\n");
        conn.Close(false);
        return;
      }
    }
  }

  TestCA ca_;
  std::string bye_;
  ByeAt at_;
  std::atomic<int> sessions_{0};
  ScriptedServer server_;
};

std::vector<std::string> Args(const LeavingServer& server, std::vector<std::string> options) {
  std::vector<std::string> args{ID_INBOX_COUNT};
  args.insert(args.end(), options.begin(), options.end());
  for (const std::string& a :
       {std::string(ScriptedServer::Host()), server.Port(), std::string("alice")}) {
    args.push_back(a);
  }
  return args;
}

// The server's goodbye and what the user reads of it.
struct ByeText {
  const char* what;
  std::string bye;
  std::string shown;
};

const ByeText kByes[] = {
    {"its reason", "* BYE Server shutting down.",
     "The server ended the session: Server shutting down."},
    {"the password echoed", "* BYE closing for " + kPassword,
     "The server ended the session: closing for ***"},
    {"an escape sequence", "* BYE bye\x1b[2J now",
     "The server ended the session: bye\\u001b[2J now"},
    {"no reason", "* BYE",
     "Server has gracefully disconnected you, possibly because the connection was idle for too "
     "long."},
};

// A count: the error on standard error and the exit status of a lost connection.
TEST(InboxCountBye, CountShowsTheServersReason) {
  for (const char* format : {"text", "json"}) {
    for (const ByeText& bye : kByes) {
      SCOPED_TRACE(std::string(format) + ", " + bye.what);
      LeavingServer server(bye.bye, ByeAt::Select);
      const ToolRun run =
          RunToEnd(Args(server, {"--format", format}), kPassword + "\n", server.Env());
      EXPECT_EQ(run.exitStatus, 3);
      EXPECT_EQ(run.err, server.Name() + ": " + bye.shown + "\n") << server.Received();
    }
  }
}

// A watch: the stale line's JSON error and standard error carry the server's reason; the next
// session's refused login ends the watch.
TEST(InboxCountBye, WatchShowsTheServersReasonWhenItLeavesWhileIdling) {
  for (const ByeText& bye : kByes) {
    SCOPED_TRACE(bye.what);
    LeavingServer server(bye.bye, ByeAt::Idle);
    const ToolRun run =
        RunToEnd(Args(server, {"--watch", "--format", "json"}), kPassword + "\n", server.Env());
    EXPECT_EQ(run.exitStatus, 4);
    const std::string stale = server.Name() + ": " + bye.shown;
    EXPECT_EQ(run.err.rfind(stale + "\n", 0), 0u) << run.err;
    std::vector<std::string> errors;
    for (size_t start = 0; start < run.out.size();) {
      const size_t end = run.out.find('\n', start);
      const Json line = Json::Parse(run.out.substr(start, end - start));
      if (const Json* error = line.Find("error"); error != nullptr && !error->IsNull()) {
        errors.push_back(error->AsString());
      }
      start = end + 1;
    }
    ASSERT_FALSE(errors.empty()) << run.out;
    EXPECT_EQ(errors[0], stale) << run.out;
    EXPECT_EQ(run.out.find(kPassword), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << run.err;
  }
}

}  // namespace
