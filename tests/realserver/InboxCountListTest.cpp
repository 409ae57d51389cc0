// inbox-count --list as a user runs it: against the private Dovecot, the names of every mailbox
// that can be counted (hierarchical, non-ASCII in modified UTF-7 on the wire, UTF-8 printed), and
// each one counted by the name printed; against a scripted server over TLS, names with controls
// printed escaped and a refused LIST that prints nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/DovecotFixture.h"
#include "support/ScriptedServer.h"
#include "support/TestCA.h"
#include "support/ToolRun.h"

using idtest::DovecotFixture;
using idtest::RunToEnd;
using idtest::ScriptedConn;
using idtest::ScriptedServer;
using idtest::TestCA;
using idtest::ToolRun;

namespace {

constexpr int kPort = 16993;
const std::string kPortText = std::to_string(kPort);

class InboxCountList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.port = kPort;
    options.users = {{"alice", "secret"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->AddMessages("alice", 3);
    server_->AddMessages("alice", 2, "Archive/2024");
    server_->AddMessages("alice", 1, "Archive/2024/Q1");
    server_->AddMessages("alice", 4, "Entwürfe");
    server_->AddMailbox("alice", "日本語/Post");
    server_->TrustCaForProcess();  // inherited by the tool through the environment
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  static std::unique_ptr<DovecotFixture> server_;
};

std::unique_ptr<DovecotFixture> InboxCountList::server_;

// Archive and 日本語 are only the parents of mailboxes (Dovecot lists them \Noselect): they are
// left out, their children come with their whole names. Each name printed counts as MAILBOX.
TEST_F(InboxCountList, PrintsEveryMailboxThatCanBeCountedByTheNameToGive) {
  const ToolRun run =
      RunToEnd({ID_INBOX_COUNT, "--list", "localhost", kPortText, "alice"}, "secret\n");
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> names = Lines(run.out);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Archive/2024", "Archive/2024/Q1", "Entwürfe", "INBOX",
                                             "日本語/Post"}));
  const struct {
    std::string mailbox;
    std::string count;
  } counts[] = {{"Archive/2024", "2\n"},
                {"Archive/2024/Q1", "1\n"},
                {"Entwürfe", "4\n"},
                {"日本語/Post", "0\n"}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.mailbox);
    const ToolRun count =
        RunToEnd({ID_INBOX_COUNT, "localhost", kPortText, "alice", c.mailbox}, "secret\n");
    EXPECT_EQ(count.exitStatus, 0) << count.err;
    EXPECT_EQ(count.out, c.count);
  }
}

TEST_F(InboxCountList, AFailedLoginPrintsNoName) {
  const ToolRun run =
      RunToEnd({ID_INBOX_COUNT, "--list", "localhost", kPortText, "alice"}, "wrong\n");
  EXPECT_EQ(run.exitStatus, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("localhost:" + kPortText + ": ", 0), 0u) << run.err;
}

// A server over implicit TLS that answers LIST with the given lines (and its tagged end).
class ListingServer {
 public:
  explicit ListingServer(std::string answer)
      : answer_(std::move(answer)),
        server_({.Mode = ScriptedServer::Security::ImplicitTLS,
                 .TLS = {ca_.Localhost()},
                 .Handler = [this](ScriptedConn& conn) { Serve(conn); }}) {}

  std::string Port() const { return std::to_string(server_.Port()); }
  std::vector<std::string> Env() const { return {"SSL_CERT_FILE=" + ca_.CAFile()}; }

 private:
  void Serve(ScriptedConn& conn) const {
    conn.SendLine("* OK ready");
    for (;;) {
      const std::string line = conn.ReadLine();
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      if (command == "LOGOUT") {
        conn.Send("* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      }
      if (command == "LIST \"\" \"*\"") {
        conn.Send(answer_ + tag +
                  (answer_.empty() ? " NO [SERVERBUG] not\x1b[2J now\r\n" : " OK done\r\n"));
      } else if (command.rfind("LOGIN", 0) == 0) {
        conn.Send(tag + " OK [CAPABILITY IMAP4rev1] done\r\n");
      } else {
        conn.Send(tag + " OK done\r\n");
      }
    }
  }

  TestCA ca_;
  std::string answer_;
  ScriptedServer server_;
};

// Whatever a name holds, it stays on its own line and reaches the terminal without a control:
// each is printed as TerminalText gives it.
TEST(InboxCountListHostile, NamesWithControlsArePrintedEscapedOneALine) {
  ListingServer server(
      "* LIST () \"/\" {9}\r\nA\r\n\tB\x1b[2J\r\n"
      "* LIST () \"/\" \"x\xe2\x80\xaey\xc2\x9b\"\r\n"
      "* LIST () \"/\" \"&AOQ-\\\\rger\"\r\n"
      "* LIST () \"/\" Bad\xff\r\n");  // the transport reads a broken sequence as ?
  const ToolRun run =
      RunToEnd({ID_INBOX_COUNT, "--list", std::string(ScriptedServer::Host()), server.Port(), "u"},
               "pw\n", server.Env());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "A\\u000d\\u000a\\u0009B\\u001b[2J\n"
            "x\\u202ey\\u009b\n"
            "ä\\rger\n"
            "Bad?\n");
  EXPECT_EQ(run.err, "");
}

TEST(InboxCountListHostile, ARefusedListPrintsNothingAndTheServersTextEscaped) {
  ListingServer refusing("");
  const ToolRun run = RunToEnd(
      {ID_INBOX_COUNT, "--list", std::string(ScriptedServer::Host()), refusing.Port(), "u"}, "pw\n",
      refusing.Env());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("not\\u001b[2J now"), std::string::npos) << run.err;
}

}  // namespace
