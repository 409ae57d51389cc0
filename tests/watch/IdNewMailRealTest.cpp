// The watch's new-mail reports against a private Dovecot, on each kind of server it reaches
// (NOTIFY, IDLE only, neither): a second session delivers with APPEND and marks seen with
// STORE; the watch reports who wrote and what about (plain and RFC 2047), nothing of the mail
// that was there at its start, nothing twice after its session's process is killed and it
// reconnects, the message marked seen elsewhere, and never sets \Seen itself.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/DovecotFixture.h"
#include "support/PlainImapPeer.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;

namespace {

using idtest::DovecotFixture;

constexpr auto kWait = std::chrono::seconds(30);
constexpr int kTlsPort = 993;
constexpr int kPlainPort = 143;

const char* const kIdleOnly =
    "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE UIDPLUS "
    "LIST-EXTENDED CONDSTORE ESEARCH LIST-STATUS MOVE LITERAL+";
const char* const kNeither =
    "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE SORT NAMESPACE UIDPLUS "
    "LIST-EXTENDED CONDSTORE ESEARCH LIST-STATUS MOVE LITERAL+";

// What the watch reported, both kinds, as they came.
class Heard {
 public:
  void Figures(const std::vector<TIdMailboxFigures>& figures) {
    std::lock_guard lock(mutex_);
    figures_.push_back(figures);
    changed_.notify_all();
  }
  void Change(const TIdNewMailChange& change) {
    std::lock_guard lock(mutex_);
    changes_.push_back(change);
    changed_.notify_all();
  }
  // Waits until the condition holds over what came; fails the case when it never does.
  bool WaitUntil(const std::function<bool()>& holds, const std::string& what) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kWait, holds)) return true;
    ADD_FAILURE() << "never heard " << what;
    return false;
  }
  // Every arrival reported so far.
  std::vector<TIdNewMessage> Arrived() const {
    std::vector<TIdNewMessage> all;
    for (const TIdNewMailChange& c : changes_)
      all.insert(all.end(), c.Arrived.begin(), c.Arrived.end());
    return all;
  }
  std::vector<uint32_t> Seen() const {
    std::vector<uint32_t> all;
    for (const TIdNewMailChange& c : changes_) all.insert(all.end(), c.Seen.begin(), c.Seen.end());
    return all;
  }
  const std::vector<TIdNewMailChange>& Changes() const { return changes_; }
  size_t FreshReports() const {
    size_t n = 0;
    for (const auto& f : figures_) n += !f.empty() && f[0].Fresh ? 1 : 0;
    return n;
  }
  bool LastStale() const { return !figures_.empty() && !figures_.back()[0].Fresh; }
  int64_t LastUnseen() const { return figures_.empty() ? -1 : figures_.back()[0].Unseen; }
  std::mutex& Mutex() { return mutex_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<TIdMailboxFigures>> figures_;
  std::vector<TIdNewMailChange> changes_;
};

struct ServerKind {
  const char* name;
  std::vector<std::string> settings;
  TIdWatchKind kind;
};

const ServerKind kKinds[] = {
    {"Notify", {}, wkNotify},
    {"IdleOnly", {kIdleOnly}, wkIdle},
    {"Polling", {kNeither}, wkPoll},
};

class NewMailReal : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override { ID_REQUIRE_DOVECOT(); }
  void TearDown() override {
    if (watch_) watch_->Stop();
    if (thread_.joinable()) thread_.join();
    peer_.reset();
    server_.reset();
  }

  // alice's INBOX with one unseen and one seen message, and the watch on it with NewMail.
  void Start(std::vector<String> mailboxes = {u"INBOX"}) {
    DovecotFixture::Options options;
    options.port = kTlsPort;
    options.imapPort = kPlainPort;
    options.users = {{"alice", "secret"}};
    options.settings = GetParam().settings;
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->TrustCaForProcess();
    server_->AddMessage("alice",
                        "From: Old Sender <old@example.org>\r\nSubject: Old unseen\r\n\r\nx\r\n");
    server_->AddMessage("alice", "From: old@example.org\r\nSubject: Old seen\r\n\r\nx\r\n", "INBOX",
                        "S");
    server_->AddMessage("alice", "From: w@example.org\r\nSubject: Old work\r\n\r\nx\r\n", "Work");
    TIdMailboxWatchSettings s;
    s.Host = u"localhost";
    s.Port = kTlsPort;
    s.Username = u"alice";
    s.Secret = [] { return String(u"secret"); };
    s.Mailboxes = std::move(mailboxes);
    s.PollIntervalMs = 200;
    s.IdleRenewalMs = 1000;
    s.ReadDeadlineMarginMs = 5000;
    s.ConnectTimeoutMs = 5000;
    s.MaxBackoffMs = 200;
    s.NewMail = [this](const TIdNewMailChange& c) { heard_.Change(c); };
    watch_ = std::make_unique<TIdMailboxWatch>(
        s, [this](const std::vector<TIdMailboxFigures>& f) { heard_.Figures(f); });
    thread_ = std::thread([this] {
      try {
        watch_->Run();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Run raised: " << e.what();
      }
    });
  }

  PlainImapPeer& Peer() {
    if (!peer_) {
      peer_ = std::make_unique<PlainImapPeer>(server_->ImapAddress(), kPlainPort);
      peer_->Command("LOGIN alice secret");
    }
    return *peer_;
  }

  // UNSEEN of the mailbox as STATUS gives it on the second session.
  int64_t StatusUnseen(const std::string& mailbox = "INBOX") {
    return Peer().StatusUnseen(mailbox);
  }

  // kill -9 of the imap process serving the watch (the second session closed first).
  void KillWatchSession() {
    peer_.reset();
    pid_t master = 0;
    std::ifstream(server_->Dir() + "/dovecot.pid") >> master;
    ASSERT_GT(master, 0);
    std::vector<pid_t> imap;
    // The peer's process may still be on its way out.
    for (int i = 0; i < 50; ++i) {
      imap = ImapChildren(master);
      if (imap.size() == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(imap.size(), 1u);
    ASSERT_GT(imap[0], 0);
    ASSERT_EQ(::kill(imap[0], SIGKILL), 0);
  }

  static std::vector<pid_t> ImapChildren(pid_t master) {
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
      const std::string pid = entry->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream status("/proc/" + pid + "/status");
      std::string line, comm;
      pid_t ppid = -1;
      while (std::getline(status, line)) {
        if (line.rfind("Name:\t", 0) == 0) comm = line.substr(6);
        if (line.rfind("PPid:\t", 0) == 0) ppid = std::stoi(line.substr(6));
      }
      if (ppid == master && comm == "imap") found.push_back(std::stoi(pid));
    }
    return found;
  }

  std::unique_ptr<DovecotFixture> server_;
  std::unique_ptr<PlainImapPeer> peer_;
  std::unique_ptr<TIdMailboxWatch> watch_;
  std::thread thread_;
  Heard heard_;
};

TEST_P(NewMailReal, ReportsWhoWroteOnceAndNeverMarksSeen) {
  Start();
  ASSERT_TRUE(
      heard_.WaitUntil([&] { return heard_.FreshReports() > 0 && !heard_.Changes().empty(); },
                       "the first figures and the newest unseen"));
  EXPECT_EQ(watch_->Kind(), GetParam().kind);
  {
    std::lock_guard lock(heard_.Mutex());
    const TIdNewMailChange& first = heard_.Changes()[0];
    EXPECT_TRUE(first.Arrived.empty()) << "the mail there at the start is not new";
    ASSERT_EQ(first.NewestUnseen.size(), 1u);
    EXPECT_EQ(ToUtf8(first.NewestUnseen[0].From), "Old Sender");
    EXPECT_EQ(ToUtf8(first.NewestUnseen[0].Subject), "Old unseen");
  }

  Peer().Append("INBOX",
                "From: Ann Example <ann@example.org>\r\nSubject: Lunch on Friday?\r\n\r\nHi\r\n");
  Peer().Append("INBOX",
                "From: =?UTF-8?Q?Zo=C3=AB_Example?= <zoe@example.org>\r\n"
                "Subject: =?UTF-8?B?w4AgbGEgY2FydGU=?=\r\n\r\nHi\r\n");
  ASSERT_TRUE(heard_.WaitUntil([&] { return heard_.Arrived().size() >= 2; }, "two arrivals"));
  uint32_t lunch = 0;
  {
    std::lock_guard lock(heard_.Mutex());
    const std::vector<TIdNewMessage> arrived = heard_.Arrived();
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(ToUtf8(arrived[0].From), "Ann Example");
    EXPECT_EQ(ToUtf8(arrived[0].Subject), "Lunch on Friday?");
    EXPECT_EQ(ToUtf8(arrived[1].From), "Zo\xc3\xab Example");
    EXPECT_EQ(ToUtf8(arrived[1].Subject), "\xc3\x80 la carte");
    EXPECT_EQ(heard_.Changes().back().NewestUnseen.size(), 3u);
    lunch = arrived[0].UID;
  }
  // The watch fetched both with BODY.PEEK: the server still counts three unseen.
  EXPECT_EQ(StatusUnseen(), 3);

  Peer().Command("SELECT INBOX");
  Peer().Command("UID STORE " + std::to_string(lunch) + " +FLAGS.SILENT (\\Seen)");
  ASSERT_TRUE(heard_.WaitUntil(
      [&] {
        const std::vector<uint32_t> seen = heard_.Seen();
        return std::find(seen.begin(), seen.end(), lunch) != seen.end();
      },
      "the message marked seen elsewhere"));

  // A reconnect after the session's process is killed reports nothing old again; the next
  // delivery is reported once.
  const size_t freshBefore = [&] {
    std::lock_guard lock(heard_.Mutex());
    return heard_.FreshReports();
  }();
  KillWatchSession();
  ASSERT_TRUE(
      heard_.WaitUntil([&] { return heard_.FreshReports() > freshBefore && !heard_.LastStale(); },
                       "fresh figures after the reconnect"));
  Peer().Append("INBOX",
                "From: Bea <bea@example.org>\r\nSubject: After the reconnect\r\n\r\nx\r\n");
  ASSERT_TRUE(heard_.WaitUntil([&] { return heard_.Arrived().size() >= 3; }, "the third arrival"));
  // Time for anything reported twice to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    std::lock_guard lock(heard_.Mutex());
    const std::vector<TIdNewMessage> arrived = heard_.Arrived();
    ASSERT_EQ(arrived.size(), 3u);
    EXPECT_EQ(ToUtf8(arrived[2].Subject), "After the reconnect");
    EXPECT_EQ(heard_.LastUnseen(), 3);
  }
  EXPECT_EQ(StatusUnseen(), 3);
}

// A second mailbox, which the watch reads by STATUS beside INBOX (with NOTIFY, and polling) or on
// a session of its own (IDLE only): its arrivals and a message read there are reported under its
// name, and INBOX is still followed after the watch looked into Work.
TEST_P(NewMailReal, ASecondMailboxIsFollowedToo) {
  Start({u"INBOX", u"Work"});
  const auto arrivedIn = [&](const char16_t* mailbox, const std::string& subject) {
    for (const TIdNewMailChange& c : heard_.Changes()) {
      for (const TIdNewMessage& m : c.Arrived) {
        if (c.Mailbox == mailbox && ToUtf8(m.Subject) == subject) return m.UID;
      }
    }
    return uint32_t{0};
  };
  ASSERT_TRUE(heard_.WaitUntil(
      [&] {
        int lists = 0;
        for (const TIdNewMailChange& c : heard_.Changes()) lists += c.ListChanged ? 1 : 0;
        return heard_.FreshReports() > 0 && lists >= 2;
      },
      "the newest unseen of both mailboxes"));
  Peer().Append("Work", "From: Bea <bea@example.org>\r\nSubject: In Work\r\n\r\nx\r\n");
  ASSERT_TRUE(
      heard_.WaitUntil([&] { return arrivedIn(u"Work", "In Work") != 0; }, "Work's arrival"));
  Peer().Append("INBOX", "From: Cy <cy@example.org>\r\nSubject: In INBOX\r\n\r\nx\r\n");
  ASSERT_TRUE(
      heard_.WaitUntil([&] { return arrivedIn(u"INBOX", "In INBOX") != 0; }, "INBOX's arrival"));
  uint32_t work = 0;
  {
    std::lock_guard lock(heard_.Mutex());
    work = arrivedIn(u"Work", "In Work");
    EXPECT_EQ(heard_.Arrived().size(), 2u);
  }
  Peer().Command("SELECT Work");
  Peer().Command("UID STORE " + std::to_string(work) + " +FLAGS.SILENT (\\Seen)");
  ASSERT_TRUE(heard_.WaitUntil(
      [&] {
        for (const TIdNewMailChange& c : heard_.Changes()) {
          if (c.Mailbox == u"Work" && c.Seen == std::vector<uint32_t>{work}) return true;
        }
        return false;
      },
      "Work's message marked seen"));
  EXPECT_EQ(StatusUnseen("Work"), 1);
  EXPECT_EQ(StatusUnseen("INBOX"), 2);
}

INSTANTIATE_TEST_SUITE_P(Servers, NewMailReal, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
