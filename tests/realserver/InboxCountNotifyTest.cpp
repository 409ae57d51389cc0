// inbox-count --watch --notify end to end: a private Dovecot, a session bus of the test's own
// with a notification server of the test's own that records every call. Deliveries by a second
// session become one notification each (plain and RFC 2047 sender and subject, markup escaped
// where the server shows it), none for the mail that was there at the start; a message read
// elsewhere closes its notification; a click runs --on-click with the mailbox and UID in its
// environment; without a bus one warning, and the counts go on. The watch never marks a message
// seen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify/NotificationServer.h"
#include "notify/PrivateSessionBus.h"
#include "support/DovecotFixture.h"
#include "support/PlainImapPeer.h"
#include "support/TempFolder.h"
#include "support/ToolRun.h"

namespace {

using idtest::DovecotFixture;
using idtest::NotificationServer;
using idtest::RecordedCall;

constexpr int kPort = 13993;
constexpr int kImapPort = 13143;

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class InboxCountNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    DovecotFixture::Options options;
    options.port = kPort;
    options.imapPort = kImapPort;
    options.users = {{"alice", "secret"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->TrustCaForProcess();
    server_->AddMessage("alice", "From: Old <old@example.org>\r\nSubject: Before\r\n\r\nx\r\n");
  }

  PlainImapPeer& Peer() {
    if (!peer_) {
      peer_ = std::make_unique<PlainImapPeer>(server_->ImapAddress(), kImapPort);
      peer_->Command("LOGIN alice secret");
    }
    return *peer_;
  }

  int64_t StatusUnseen() { return Peer().StatusUnseen(); }

  std::unique_ptr<DovecotFixture> server_;
  std::unique_ptr<PlainImapPeer> peer_;
};

TEST_F(InboxCountNotify, NotifiesNewMailClosesWhatWasReadAndRunsTheClick) {
  idtest::PrivateSessionBus bus;
  bus.MakeSessionBus();
  NotificationServer notifications(bus.Address(), {{"body", "body-markup", "actions"}});
  idtest::TempFolder folder;
  const std::string clicked = folder.Path() + "/clicked";
  idtest::RunningTool tool(
      {.args = {ID_INBOX_COUNT, "--watch", "--notify", "--on-click",
                "echo \"$INBOX_COUNT_MAILBOX $INBOX_COUNT_UID\" > '" + clicked + "'", "localhost",
                std::to_string(kPort), "alice"},
       .input = "secret\n"});
  ASSERT_TRUE(tool.LineWhere([](const std::string& l) { return l == "1"; })) << tool.Err();

  Peer().Append("INBOX",
                "From: Ann Example <ann@example.org>\r\nSubject: Tom & Jerry\r\n\r\nx\r\n");
  const auto first = notifications.WaitForCalls("Notify", 1);
  ASSERT_EQ(first.size(), 1u) << tool.Err();
  Peer().Append("INBOX",
                "From: =?UTF-8?Q?Zo=C3=AB_Example?= <zoe@example.org>\r\n"
                "Subject: =?UTF-8?B?THVuY2ggb24gRnJpZGF5Pw==?=\r\n\r\nx\r\n");
  const auto calls = notifications.WaitForCalls("Notify", 2);
  ASSERT_EQ(calls.size(), 2u) << tool.Err();
  EXPECT_EQ(calls[0].AppName, "inbox-count");
  EXPECT_EQ(calls[0].Summary, "Ann Example");
  EXPECT_EQ(calls[0].Body, "Tom &amp; Jerry");  // the server shows markup
  EXPECT_EQ(calls[1].Summary, "Zo\xc3\xab Example");
  EXPECT_EQ(calls[1].Body, "Lunch on Friday?");
  EXPECT_EQ(StatusUnseen(), 3);

  // Read elsewhere: its notification closes.
  Peer().Command("SELECT INBOX");
  Peer().Command("STORE 2 +FLAGS.SILENT (\\Seen)");
  const auto closed = notifications.WaitForCalls("CloseNotification", 1);
  ASSERT_EQ(closed.size(), 1u) << tool.Err();
  EXPECT_EQ(closed[0].Id, calls[0].Id);

  // A click on Zoë's runs the command with the mailbox and her message's UID (3).
  notifications.InvokeAction(calls[1].Id, "default");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FileText(clicked).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(FileText(clicked), "INBOX 3\n");

  EXPECT_EQ(notifications.Calls("Notify").size(), 2u) << "no notification for the old mail";
  EXPECT_EQ(tool.Stop(), 0) << tool.Err();
  EXPECT_EQ(tool.Err(), "");
  EXPECT_EQ(StatusUnseen(), 2);
}

TEST_F(InboxCountNotify, WithoutABusOneWarningAndTheCountsGoOn) {
  idtest::TempFolder folder;
  idtest::RunningTool tool(
      {.args = {ID_INBOX_COUNT, "--watch", "--notify", "localhost", std::to_string(kPort), "alice"},
       .env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder.Path() + "/no-bus"},
       .input = "secret\n"});
  ASSERT_TRUE(tool.LineWhere([](const std::string& l) { return l == "1"; })) << tool.Err();
  Peer().Append("INBOX", "From: Ann <ann@example.org>\r\nSubject: New\r\n\r\nx\r\n");
  ASSERT_TRUE(tool.LineWhere([](const std::string& l) { return l == "2"; })) << tool.Err();
  EXPECT_EQ(tool.Stop(), 0);
  const std::string err = tool.Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
