// inbox-count with an accounts file of two accounts against two private Dovecots: one count for
// both, one account chosen with a command-line option over the file's, and one watch for both
// in which each account's new message is reported with its account and one server's end leaves
// the other's figures fresh; and the notifications of both, each naming its account.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify/NotificationServer.h"
#include "notify/PrivateSessionBus.h"
#include "support/DovecotFixture.h"
#include "support/Json.h"
#include "support/PlainImapPeer.h"
#include "support/ToolRun.h"

using idtest::DovecotFixture;
using idtest::Json;
using idtest::RunningTool;
using std::chrono::seconds;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A server of its own per account: work is alice's on 993 (two unseen messages), home is
// bob's on 994 (one); each has a plain listener for the peer that appends.
class InboxCountAccountsReal : public ::testing::Test {
 protected:
  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    work_ = Server(993, 143, {"alice", "secret"});
    work_->AddMessages("alice", 2);
    home_ = Server(994, 144, {"bob", "other"});
    home_->AddMessages("bob", 1);
    // The tool trusts both test CAs through one file.
    caFile_ = work_->Dir() + "/both-ca.pem";
    std::ofstream(caFile_) << ReadFile(work_->CaFile()) << ReadFile(home_->CaFile());
    configFile_ = work_->Dir() + "/config.toml";
    std::ofstream(configFile_) << "[accounts.work]\n"
                                  "host = \"localhost\"\n"
                                  "user = \"alice\"\n"
                                  "password_command = \"echo secret\"\n"
                                  "liveness = 5\n"
                                  "\n"
                                  "[accounts.home]\n"
                                  "host = \"localhost\"\n"
                                  "port = 994\n"
                                  "user = \"bob\"\n"
                                  "password_command = \"echo other\"\n";
  }

  static std::unique_ptr<DovecotFixture> Server(int port, int imapPort, DovecotFixture::User user) {
    DovecotFixture::Options options;
    options.port = port;
    options.imapPort = imapPort;
    options.users = {std::move(user)};
    auto server = std::make_unique<DovecotFixture>(options);
    server->Start();
    return server;
  }

  std::vector<std::string> Env() const { return {"SSL_CERT_FILE=" + caFile_}; }

  idtest::ToolRun Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {ID_INBOX_COUNT, "--config", configFile_});
    return idtest::RunToEnd(args, "", Env(), seconds(120));
  }

  static void Append(int imapPort, const std::string& login) {
    PlainImapPeer peer("127.0.0.1", imapPort);
    peer.Command("LOGIN " + login);
    peer.Append("INBOX", "Subject: new\r\n\r\nText\r\n");
  }

  std::unique_ptr<DovecotFixture> work_;
  std::unique_ptr<DovecotFixture> home_;
  std::string caFile_;
  std::string configFile_;
};

TEST_F(InboxCountAccountsReal, OneCountForBothAccountsAndOneChosenWithAnOverride) {
  const idtest::ToolRun both = Run({});
  EXPECT_EQ(both.exitStatus, 0) << both.err;
  EXPECT_EQ(both.out, "work\tINBOX\t2\t2\nhome\tINBOX\t1\t1\n");

  const idtest::ToolRun home = Run({"--account", "home"});
  EXPECT_EQ(home.exitStatus, 0) << home.err;
  // One account alone: the count alone, as its command line would show it.
  EXPECT_EQ(home.out, "1\n");

  // JSON objects name their account.
  const idtest::ToolRun overridden =
      Run({"--format", "json", "--account", "work", "--account", "home", "--status"});
  EXPECT_EQ(overridden.exitStatus, 0) << overridden.err;
  EXPECT_EQ(overridden.out,
            "{\"account\": \"work\", \"mailbox\": \"INBOX\", \"messages\": 2, \"unseen\": 2, "
            "\"stale\": false}\n"
            "{\"account\": \"home\", \"mailbox\": \"INBOX\", \"messages\": 1, \"unseen\": 1, "
            "\"stale\": false}\n");
  // The command line's password command wins over the file's.
  const idtest::ToolRun refused = Run({"--password-command", "echo wrong", "--account", "home"});
  EXPECT_EQ(refused.exitStatus, 4) << refused.err;
  EXPECT_EQ(refused.out, "");

  const idtest::ToolRun unknown = Run({"--account", "play"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.err,
            "inbox-count: --account play: " + configFile_ + " has no account \"play\"\n");
}

// The latest line of each account, read from the watch's output as it comes.
class Latest {
 public:
  explicit Latest(RunningTool& tool) : tool_(tool) {}

  // Reads lines until the account's latest line is fresh with the messages (stale with
  // messages -1); false when that does not come within 30 s.
  bool WaitFor(const std::string& account, int64_t messages) {
    const auto holds = [&] {
      const auto found = latest_.find(account);
      if (found == latest_.end()) return false;
      const Json v = Json::Parse(found->second);
      return messages < 0 ? v["stale"].AsBool()
                          : !v["stale"].AsBool() && v["messages"].AsInt() == messages;
    };
    if (holds()) return true;
    return tool_
        .LineWhere(
            [&](const std::string& line) {
              latest_[Json::Parse(line)["account"].AsString()] = line;
              return holds();
            },
            seconds(30))
        .has_value();
  }

 private:
  RunningTool& tool_;
  std::map<std::string, std::string> latest_;
};

TEST_F(InboxCountAccountsReal, OneWatchForBothAccountsKeepsEachFreshOnItsOwn) {
  RunningTool tool(
      {.args = {ID_INBOX_COUNT, "--config", configFile_, "--watch", "--format", "json"},
       .env = Env()});
  Latest latest(tool);
  ASSERT_TRUE(latest.WaitFor("work", 2)) << tool.Out() << tool.Err();
  ASSERT_TRUE(latest.WaitFor("home", 1)) << tool.Out() << tool.Err();

  Append(143, "alice secret");
  ASSERT_TRUE(latest.WaitFor("work", 3)) << tool.Out() << tool.Err();
  Append(144, "bob other");
  ASSERT_TRUE(latest.WaitFor("home", 2)) << tool.Out() << tool.Err();

  // home's server goes: its figures are stale, and work's go on changing, fresh.
  home_->Stop();
  ASSERT_TRUE(latest.WaitFor("home", -1)) << tool.Out() << tool.Err();
  Append(143, "alice secret");
  ASSERT_TRUE(latest.WaitFor("work", 4)) << tool.Out() << tool.Err();
  ASSERT_TRUE(latest.WaitFor("home", -1)) << tool.Out() << tool.Err();
  EXPECT_EQ(tool.Stop(), 0) << tool.Err();
}

// Waybar's text is the unseen of both accounts; a bar that ends closes the pipe it reads:
// every account's watch logs out, and the tool exits with 1.
TEST_F(InboxCountAccountsReal, ClosedOutputEndsEveryAccountsWatch) {
  RunningTool tool(
      {.args = {ID_INBOX_COUNT, "--config", configFile_, "--watch", "--format", "waybar"},
       .env = Env()});
  const auto both = tool.LineWhere([](const std::string& line) {
    const Json v = Json::Parse(line);
    return v["text"].AsString() == "3" && v["class"].AsString() == "unseen";
  });
  ASSERT_TRUE(both) << tool.Out() << tool.Err();
  // A line per account and mailbox, each with its newest unseen messages.
  EXPECT_EQ(Json::Parse(*both)["tooltip"].AsString(),
            "work: INBOX: 2 unseen of 2\n"
            "Test Sender \u2014 Test message 2\n"
            "Test Sender \u2014 Test message 1\n"
            "home: INBOX: 1 unseen of 1\n"
            "Test Sender \u2014 Test message 1");
  tool.CloseOutput();
  EXPECT_EQ(tool.Exit(), 1);
  EXPECT_EQ(tool.Err(), "inbox-count: standard output was closed; the watch has ended.\n");
  for (const DovecotFixture* server : {work_.get(), home_.get()}) {
    EXPECT_NE(ReadFile(server->LogFile()).find("Logged out"), std::string::npos);
  }
}

// With several accounts each notification names the account beside the mailbox, and a click's
// command gets the account and the mailbox each in a variable of its own.
TEST_F(InboxCountAccountsReal, NotificationsNameTheAccount) {
  idtest::PrivateSessionBus bus;
  bus.MakeSessionBus();
  idtest::NotificationServer notifications(bus.Address(), {{"body", "actions"}});
  const std::string clicked = work_->Dir() + "/clicked";
  RunningTool tool(
      {.args = {ID_INBOX_COUNT, "--config", configFile_, "--watch", "--notify", "--on-click",
                "echo \"$INBOX_COUNT_ACCOUNT|$INBOX_COUNT_MAILBOX\" > '" + clicked + "'",
                "--format", "json"},
       .env = Env()});
  Latest latest(tool);
  ASSERT_TRUE(latest.WaitFor("work", 2)) << tool.Out() << tool.Err();
  ASSERT_TRUE(latest.WaitFor("home", 1)) << tool.Out() << tool.Err();

  Append(143, "alice secret");
  ASSERT_EQ(notifications.WaitForCalls("Notify", 1).size(), 1u) << tool.Err();
  Append(144, "bob other");
  const auto calls = notifications.WaitForCalls("Notify", 2);
  ASSERT_EQ(calls.size(), 2u) << tool.Err();
  EXPECT_EQ(calls[0].Body, "new\nin work: INBOX");
  EXPECT_EQ(calls[1].Body, "new\nin home: INBOX");
  notifications.InvokeAction(calls[1].Id, "default");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(clicked).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadFile(clicked), "home|INBOX\n");
  EXPECT_EQ(tool.Stop(), 0) << tool.Err();
  EXPECT_EQ(tool.Err(), "");
}

}  // namespace
