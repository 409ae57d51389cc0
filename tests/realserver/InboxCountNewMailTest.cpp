// inbox-count --watch --format waybar against a private Dovecot: the tooltip
// lists the newest unseen messages (sender and subject, RFC 2047 decoded, Pango markup escaped),
// keeps them up to date as messages arrive and are read elsewhere, and the watch never marks
// anything seen. Without the option the tooltip and the wire stay as they were.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/DovecotFixture.h"
#include "support/Json.h"
#include "support/PlainImapPeer.h"
#include "support/ToolRun.h"

namespace {

using idtest::DovecotFixture;

// The tool connects to this port, while the test's own second session uses the plain IMAP port
// below.
constexpr int kPort = 12993;
constexpr int kImapPort = 12143;

// Each test gets a server of its own, because the tests append messages and set flags, and the
// expected figures count from the two messages that SetUp leaves.
class InboxCountNewMail : public ::testing::Test {
 protected:
  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    DovecotFixture::Options options;
    options.port = kPort;
    options.imapPort = kImapPort;
    options.users = {{"alice", "secret"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    // This has to run before a test starts the tool, which inherits the trusted CA through its
    // environment.
    server_->TrustCaForProcess();
    server_->AddMessage("alice",
                        "From: Old <old@example.org>\r\nSubject: Before the watch\r\n\r\nx\r\n");
    // The "S" flag stores this message as already seen, so the watch starts at 1 unseen of 2 and
    // this subject must not show up in a tooltip.
    server_->AddMessage("alice", "From: old@example.org\r\nSubject: Read before\r\n\r\nx\r\n",
                        "INBOX", "S");
  }

  // Connects and logs in on first use, then hands out the same session, so a SELECT made through
  // it still holds for a later STORE.
  PlainImapPeer& Peer() {
    if (!peer_) {
      peer_ = std::make_unique<PlainImapPeer>(server_->ImapAddress(), kImapPort);
      peer_->Command("LOGIN alice secret");
    }
    return *peer_;
  }

  int64_t StatusUnseen() { return Peer().StatusUnseen(); }

  static std::string Tooltip(const std::string& line) {
    return idtest::Json::Parse(line)["tooltip"].AsString();
  }

  // Members are destroyed in reverse order, so the peer goes before the server it is connected to.
  std::unique_ptr<DovecotFixture> server_;
  std::unique_ptr<PlainImapPeer> peer_;
};

TEST_F(InboxCountNewMail, TheTooltipListsTheNewestUnseen) {
  idtest::RunningTool tool({.args = {ID_INBOX_COUNT, "--watch", "--format", "waybar", "localhost",
                                     std::to_string(kPort), "alice"},
                            .input = "secret\n"});
  // Waits for an output line whose whole tooltip equals the expected text, so an extra, missing or
  // misplaced message fails. The result is returned so that ASSERT_TRUE can end the test at the
  // first mismatch.
  const auto tooltipIs = [&](const std::string& expected) {
    const std::optional<std::string> line =
        tool.LineWhere([&](const std::string& l) { return Tooltip(l) == expected; });
    EXPECT_TRUE(line) << "no tooltip\n" << expected << "\nin\n" << tool.Out() << tool.Err();
    return line.has_value();
  };
  ASSERT_TRUE(tooltipIs("INBOX: 1 unseen of 2\nOld \xe2\x80\x94 Before the watch"));

  Peer().Append("INBOX",
                "From: =?UTF-8?Q?Zo=C3=AB_Example?= <zoe@example.org>\r\n"
                "Subject: Lunch on Friday?\r\n\r\nHi\r\n");
  Peer().Append(
      "INBOX",
      "From: \"<b>Bob</b>\" <bob@example.org>\r\nSubject: =?UTF-8?Q?Tom_&_Jerry?=\r\n\r\nx\r\n");
  // Newest first: Bob's message was appended last. His subject is decoded before it is escaped:
  // "Tom_&_Jerry" becomes "Tom & Jerry", then "Tom &amp; Jerry".
  ASSERT_TRUE(tooltipIs(
      "INBOX: 3 unseen of 4\n&lt;b&gt;Bob&lt;/b&gt; \xe2\x80\x94 Tom &amp; Jerry\n"
      "Zo\xc3\xab Example \xe2\x80\x94 Lunch on Friday?\nOld \xe2\x80\x94 Before the watch"));
  // Still 3 on the server, so reading the senders and subjects has set no \Seen flag.
  EXPECT_EQ(StatusUnseen(), 3);

  // Read elsewhere: it leaves the tooltip.
  Peer().Command("SELECT INBOX");
  // Message 3 is Zoë's: two were there at the start and hers was appended first. Unseen falls from
  // 3 to 2 while the total stays 4.
  Peer().Command("STORE 3 +FLAGS.SILENT (\\Seen)");
  ASSERT_TRUE(
      tooltipIs("INBOX: 2 unseen of 4\n&lt;b&gt;Bob&lt;/b&gt; \xe2\x80\x94 Tom &amp; Jerry\n"
                "Old \xe2\x80\x94 Before the watch"));
  EXPECT_EQ(StatusUnseen(), 2);
  EXPECT_EQ(tool.Stop(), 0) << tool.Err();
  EXPECT_EQ(tool.Err(), "");
}

TEST_F(InboxCountNewMail, WithNoTooltipMessagesTheTooltipIsTheFiguresAlone) {
  idtest::RunningTool tool(
      {.args = {ID_INBOX_COUNT, "--watch", "--format", "waybar", "--no-tooltip-messages",
                "localhost", std::to_string(kPort), "alice"},
       .input = "secret\n"});
  // The comparison is exact, so a tooltip with a message line after the figures would not match.
  ASSERT_TRUE(tool.LineWhere([](const std::string& l) {
    return Tooltip(l) == "INBOX: 1 unseen of 2";
  })) << tool.Out()
      << tool.Err();
  Peer().Append("INBOX", "From: Ann <ann@example.org>\r\nSubject: New\r\n\r\nx\r\n");
  ASSERT_TRUE(tool.LineWhere([](const std::string& l) {
    return Tooltip(l) == "INBOX: 2 unseen of 3";
  })) << tool.Out()
      << tool.Err();
  EXPECT_EQ(tool.Stop(), 0) << tool.Err();
}

}  // namespace
