// inbox-count against servers that stop answering at each step of a count: --timeout bounds every
// wait (the TLS handshake, the greeting, each command's answer), and the error names what was
// awaited and for how long, on one line. A closed port's socket error is one line too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/ScriptedServer.h"
#include "support/TestCA.h"
#include "support/ToolRun.h"

using idtest::RunToEnd;
using idtest::ScriptedConn;
using idtest::ScriptedServer;
using idtest::TestCA;
using idtest::ToolRun;

namespace {

// The command's word of a client line ("C2 SELECT INBOX" gives SELECT).
std::string CommandOf(const std::string& line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return line;
  return line.substr(space + 1, line.find(' ', space + 1) - space - 1);
}

// Where the server falls silent.
enum class Silence { Handshake, Greeting, Login, Select, Search, Status };

// A server over implicit TLS that answers soundly up to its silence, then reads on without a
// word until the client closes.
void ServeUntilSilent(ScriptedConn& conn, Silence silence) {
  if (silence == Silence::Handshake) {
    conn.WaitForClose();  // takes the ClientHello and never answers it
    return;
  }
  conn.StartTLS();
  if (silence == Silence::Greeting) {
    conn.WaitForClose();
    return;
  }
  conn.SendLine("* OK ready");
  const std::vector<std::string> silentAt =
      silence == Silence::Login    ? std::vector<std::string>{"LOGIN", "AUTHENTICATE"}
      : silence == Silence::Select ? std::vector<std::string>{"SELECT"}
      : silence == Silence::Search ? std::vector<std::string>{"SEARCH"}
                                   : std::vector<std::string>{"STATUS"};
  for (;;) {
    const std::string line = conn.ReadLine();
    const std::string tag = line.substr(0, line.find(' '));
    const std::string command = CommandOf(line);
    if (std::find(silentAt.begin(), silentAt.end(), command) != silentAt.end()) {
      conn.WaitForClose();
      return;
    }
    if (command == "LOGIN") {
      conn.Send(tag + " OK [CAPABILITY IMAP4rev1] done\r\n");
    } else if (command == "SELECT") {
      conn.Send("* 3 EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n");
    } else if (command == "CAPABILITY") {
      conn.Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK done\r\n");
    } else if (command == "LOGOUT") {
      conn.Send("* BYE bye\r\n" + tag + " OK done\r\n");
      return;
    } else {
      conn.Send(tag + " OK done\r\n");
    }
  }
}

// A port of the loopback address that nothing listens on: bound, then closed again.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

std::vector<std::string> Args(const std::vector<std::string>& options, uint16_t port,
                              const std::vector<std::string>& mailboxes = {}) {
  std::vector<std::string> args{ID_INBOX_COUNT, "--timeout", "2"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {ScriptedServer::Host(), std::to_string(port), "alice"});
  args.insert(args.end(), mailboxes.begin(), mailboxes.end());
  return args;
}

// What a run must show: the exact standard error and exit status, nothing on standard output,
// and an end well within the deadline that would kill a hang.
void ExpectEnded(const ToolRun& run, const std::string& err, int exitStatus) {
  EXPECT_FALSE(run.killedAtDeadline);
  EXPECT_LT(run.took, std::chrono::seconds(10)) << "a 2 s limit kept far too late";
  EXPECT_EQ(run.exitStatus, exitStatus);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, err);
}

const std::vector<std::vector<std::string>> kFormats = {{}, {"--format", "json"}};

TEST(InboxCountTimeout, EachSilentStepEndsWithinTheTimeoutNamingWhatWasAwaited) {
  struct Row {
    const char* what;
    Silence silence;
    std::vector<std::string> options;
    std::string awaited;
    std::vector<std::string> mailboxes = {};
  } rows[] = {
      {"listener that never answers TLS", Silence::Handshake, {}, "no TLS handshake"},
      {"TLS server that never greets", Silence::Greeting, {}, "no greeting"},
      {"no answer to LOGIN", Silence::Login, {}, "no answer to the login"},
      {"no answer to AUTHENTICATE", Silence::Login, {"--auth", "plain"}, "no answer to the login"},
      {"no answer to SELECT", Silence::Select, {}, "no answer to SELECT"},
      // Two mailboxes: the text format then shows the unseen count too.
      {"no answer to SEARCH", Silence::Search, {}, "no answer to SEARCH", {"INBOX", "Work"}},
      {"no answer to STATUS", Silence::Status, {"--status"}, "no answer to STATUS"},
  };
  TestCA ca;
  for (const Row& row : rows) {
    for (const std::vector<std::string>& format : kFormats) {
      std::vector<std::string> options = row.options;
      options.insert(options.end(), format.begin(), format.end());
      SCOPED_TRACE(std::string(row.what) + (format.empty() ? "" : ", json"));
      ScriptedServer server(
          {.Mode = ScriptedServer::Security::ImplicitTLS,
           .TLS = {ca.Localhost()},
           .Handler = [&row](ScriptedConn& conn) { ServeUntilSilent(conn, row.silence); },
           .RawTLS = true});
      const ToolRun run = RunToEnd(Args(options, server.Port(), row.mailboxes), "secret\n",
                                   {"SSL_CERT_FILE=" + ca.CAFile()}, std::chrono::seconds(30));
      ExpectEnded(
          run, "127.0.0.1:" + std::to_string(server.Port()) + ": " + row.awaited + " within 2 s\n",
          3);
    }
  }
}

TEST(InboxCountTimeout, ClosedPortIsOneLine) {
  for (const std::vector<std::string>& format : kFormats) {
    SCOPED_TRACE(format.empty() ? "text" : "json");
    const uint16_t port = ClosedPort();
    const ToolRun run = RunToEnd(Args(format, port), "secret\n", {}, std::chrono::seconds(30));
    ExpectEnded(
        run, "127.0.0.1:" + std::to_string(port) + ": Socket Error # 111: Connection refused\n", 3);
  }
}

}  // namespace
