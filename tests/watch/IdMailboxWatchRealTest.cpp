// The watch against a private Dovecot. Each case starts a server of its own (the case runs in a
// process and network of its own under ctest), runs the watch on a thread and waits for the
// reports it expects; a second session on the server's plain listener makes the changes. Where a
// case looks at the wire, the watch talks TLS to a recording proxy in front of the plain
// listener; where it breaks the connection, to a TCP relay in front of the TLS listener.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/DovecotFixture.h"
#include "support/PlainImapPeer.h"
#include "support/TcpRelay.h"
#include "support/TlsRecordingProxy.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;

namespace {

using idtest::DovecotFixture;
using TFigures = std::vector<TIdMailboxFigures>;

// Every wait for an event; far above what any step takes, so only a fault reaches it.
constexpr auto kWait = std::chrono::seconds(30);

constexpr int kTlsPort = 993;     // Dovecot's implicit TLS listener
constexpr int kPlainPort = 143;   // Dovecot's plain listener, for the proxy and the peer
constexpr int kProxyPort = 1993;  // the recording proxy
constexpr int kRelayPort = 2993;  // the TCP relay

// Dovecot's list after login without NOTIFY, and without IDLE as well.
const char* const kWithoutNotify =
    "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE UIDPLUS "
    "LIST-EXTENDED CONDSTORE ESEARCH LIST-STATUS MOVE LITERAL+";
const char* const kWithoutIdleOrNotify =
    "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE SORT NAMESPACE UIDPLUS "
    "LIST-EXTENDED CONDSTORE ESEARCH LIST-STATUS MOVE LITERAL+";

std::string Message(const std::string& subject) {
  return "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\n\r\nHello.\r\n";
}

std::string Describe(const TFigures& report) {
  std::ostringstream out;
  for (const TIdMailboxFigures& f : report) {
    out << ToUtf8(f.Mailbox) << " " << f.Messages << "/" << f.Unseen
        << (f.Fresh ? " fresh" : " stale") << (f.Error.empty() ? "" : " (" + ToUtf8(f.Error) + ")")
        << "; ";
  }
  return out.str();
}

// The client's and the server's lines of one connection, each side's in its order (the
// recording keeps no order between the two sides).
std::string Interleaved(const std::vector<std::string>& client,
                        const std::vector<std::string>& server) {
  std::string text = "client:\n";
  for (const std::string& l : client) text += "  C: " + l + "\n";
  text += "server:\n";
  for (const std::string& l : server) text += "  S: " + l + "\n";
  return text;
}

// Messages and unseen messages of one mailbox.
struct Count {
  int64_t messages;
  int64_t unseen;
};

bool SameCounts(const TFigures& report, const std::vector<Count>& counts) {
  if (report.size() != counts.size()) return false;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (report[i].Messages != counts[i].messages || report[i].Unseen != counts[i].unseen) {
      return false;
    }
  }
  return true;
}

std::vector<Count> CountsOf(const TFigures& report) {
  std::vector<Count> counts;
  for (const TIdMailboxFigures& f : report) counts.push_back({f.Messages, f.Unseen});
  return counts;
}

// Every mailbox fresh, with these counts.
std::function<bool(const TFigures&)> FreshWith(std::vector<Count> counts) {
  return [counts](const TFigures& report) {
    for (const TIdMailboxFigures& f : report) {
      if (!f.Fresh || !f.Error.empty()) return false;
    }
    return SameCounts(report, counts);
  };
}

// Every mailbox stale, with an error.
bool AllStale(const TFigures& report) {
  for (const TIdMailboxFigures& f : report) {
    if (f.Fresh || f.Error.empty()) return false;
  }
  return !report.empty();
}

// The watch's reports as they come, from the watch's thread.
class Reports {
 public:
  void Take(const TFigures& figures) {
    std::function<void(const TFigures&)> hook;
    {
      std::lock_guard lock(mutex_);
      all_.push_back(figures);
      hook = hook_;
    }
    if (hook) hook(figures);
    changed_.notify_all();
  }

  // Runs on the watch's thread for every later report, before the watch goes on.
  void OnReport(std::function<void(const TFigures&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // Waits for a report after the first `from` that matches; gives its index. Fails the case
  // (and gives -1) when none comes.
  int WaitFor(size_t from, const std::function<bool(const TFigures&)>& matches,
              const std::string& what) {
    std::unique_lock lock(mutex_);
    size_t seen = from;
    const bool found = changed_.wait_for(lock, kWait, [&] {
      for (; seen < all_.size(); ++seen) {
        if (matches(all_[seen])) return true;
      }
      return false;
    });
    if (found) return static_cast<int>(seen);
    std::string dump;
    for (const TFigures& r : all_) dump += "  " + Describe(r) + "\n";
    ADD_FAILURE() << "no report " << what << " after report " << from << "; the reports:\n" << dump;
    return -1;
  }

  TFigures At(int index) const {
    std::lock_guard lock(mutex_);
    return all_.at(static_cast<size_t>(index));
  }

  std::vector<TFigures> All() const {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TFigures> all_;
  std::function<void(const TFigures&)> hook_;
};

// The watch's Run on a thread of its own; stopped and joined on every path.
class RunningWatch {
 public:
  RunningWatch(TIdMailboxWatchSettings settings, Reports& reports)
      : watch_(std::move(settings), [&reports](const TFigures& f) { reports.Take(f); }) {
    thread_ = std::thread([this] {
      std::exception_ptr error;
      try {
        watch_.Run();
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      error_ = error;
      ended_ = true;
      endedChanged_.notify_all();
    });
  }
  ~RunningWatch() {
    watch_.Stop();
    thread_.join();
  }
  RunningWatch(const RunningWatch&) = delete;
  RunningWatch& operator=(const RunningWatch&) = delete;

  TIdMailboxWatch& Watch() { return watch_; }

  // Waits for Run to return; true when it did, with what it raised in error (none: nullptr).
  bool WaitForEnd(std::exception_ptr& error) {
    std::unique_lock lock(mutex_);
    if (!endedChanged_.wait_for(lock, kWait, [this] { return ended_; })) return false;
    error = error_;
    return true;
  }

  // Stop, then Run must return without raising.
  void StopAndExpectCleanEnd() {
    watch_.Stop();
    std::exception_ptr error;
    ASSERT_TRUE(WaitForEnd(error)) << "Run did not return after Stop";
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "Run raised: " << e.what();
    }
  }

 private:
  TIdMailboxWatch watch_;
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  bool ended_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// The process ids of the children of the process whose command name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + pid + "/status");
    std::string line, comm;
    pid_t ppid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:\t", 0) == 0) comm = line.substr(6);
      if (line.rfind("PPid:\t", 0) == 0) ppid = std::stoi(line.substr(6));
    }
    if (ppid == parent && comm == name) found.push_back(std::stoi(pid));
  }
  return found;
}

class WatchReal : public ::testing::Test {
 protected:
  void SetUp() override { ID_REQUIRE_DOVECOT(); }
  // The proxy's thread calls the hook, which wakes wireChanged_: it ends first.
  void TearDown() override {
    proxy_.reset();
    peer_.reset();
    server_.reset();
  }

  // The server with alice's INBOX (message 1 unseen, message 2 seen) and Work (one unseen).
  void StartServer(std::vector<std::string> settings = {}) {
    DovecotFixture::Options options;
    options.port = kTlsPort;
    options.imapPort = kPlainPort;
    options.users = {{"alice", "secret"}};
    options.settings = std::move(settings);
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->TrustCaForProcess();
    server_->AddMessages("alice", 1, "INBOX");
    server_->AddMessages("alice", 1, "INBOX", "S");
    server_->AddMessages("alice", 1, "Work");
  }

  void StartProxy() {
    proxy_ = std::make_unique<TlsRecordingProxy>(TlsRecordingProxy::Options{
        .port = kProxyPort,
        .certFile = server_->Dir() + "/server.pem",
        .keyFile = server_->Dir() + "/server.key",
        .upstreamPort = kPlainPort,
    });
    proxy_->Start();
    // Every client line wakes a case waiting for the wire.
    proxy_->SetHook([this](const std::string&) {
      wireChanged_.notify_all();
      return TlsRecordingProxy::Answer{};
    });
  }

  // Waits until the client lines of the first connection through the proxy match.
  void WaitForWire(const std::function<bool(const std::vector<std::string>&)>& matches,
                   const std::string& what) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto all = proxy_->ClientLines();
      lines = all.empty() ? std::vector<std::string>{} : all[0];
      if (matches(lines)) return;
      // The hook notifies without this mutex, so a line may come between the look and the
      // wait: the wait is short and looks again.
      if (wireChanged_.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    std::string dump;
    for (const std::string& l : lines) dump += "  " + l + "\n";
    FAIL() << "the wire never showed " << what << "; the client said:\n" << dump;
  }

  // Settings for alice's INBOX and Work on the port, short enough for a test.
  TIdMailboxWatchSettings Settings(int port) {
    TIdMailboxWatchSettings s;
    s.Host = u"localhost";
    s.Port = static_cast<uint16_t>(port);
    s.Username = u"alice";
    s.Secret = [this] {
      ++secretCalls_;
      return String(u"secret");
    };
    s.Mailboxes = {u"INBOX", u"Work"};
    s.PollIntervalMs = 200;
    s.IdleRenewalMs = 1000;
    s.ReadDeadlineMarginMs = 5000;
    s.ConnectTimeoutMs = 5000;
    s.MaxBackoffMs = 200;
    // The recording proxy relays one connection at a time, and its cases read one
    // connection's wire: every mailbox on one session there.
    if (port == kProxyPort) s.MaxConnections = 1;
    return s;
  }

  PlainImapPeer& Peer() {
    if (!peer_) {
      peer_ = std::make_unique<PlainImapPeer>(server_->ImapAddress(), kPlainPort);
      peer_->Command("LOGIN alice secret");
    }
    return *peer_;
  }

  // The imap processes of this case's server, one for each logged-in session; children of the
  // master this case started.
  std::vector<pid_t> ImapProcesses() {
    pid_t master = 0;
    std::ifstream(server_->Dir() + "/dovecot.pid") >> master;
    EXPECT_GT(master, 0);
    return master > 0 ? ChildrenNamed(master, "imap") : std::vector<pid_t>{};
  }

  // Waits until the server has this many sessions; true when it does.
  bool WaitForSessions(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (ImapProcesses().size() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The imap process of the session that selected `mailbox` (a mailbox beside INBOX): the one
  // that holds the mailbox's list of UIDs open (a STATUS of it leaves only its index log open).
  // 0 when none does.
  pid_t SessionOf(const std::string& mailbox) {
    const std::string uidlist = "/Maildir/." + mailbox + "/dovecot-uidlist";
    for (const pid_t imap : ImapProcesses()) {
      const std::string fds = "/proc/" + std::to_string(imap) + "/fd";
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), ::closedir);
      while (dir != nullptr) {
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        char target[4096];
        const std::string link = fds + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).find(uidlist) != std::string::npos) {
          return imap;
        }
      }
    }
    return 0;
  }

  static int CountMatching(const std::vector<std::string>& lines, const std::regex& pattern) {
    int n = 0;
    for (const std::string& l : lines) n += std::regex_match(l, pattern) ? 1 : 0;
    return n;
  }

  std::unique_ptr<DovecotFixture> server_;
  std::unique_ptr<TlsRecordingProxy> proxy_;
  std::unique_ptr<PlainImapPeer> peer_;
  std::condition_variable wireChanged_;
  std::atomic<int> secretCalls_{0};
  Reports reports_;
};

const std::regex kIdle(R"(C\d+ IDLE)");
const std::regex kDone("DONE");
const std::regex kNotify(R"(C\d+ NOTIFY SET .*)");
const std::regex kLogout(R"(C\d+ LOGOUT)");
const std::regex kNoop(R"(C\d+ NOOP)");

// --- How the watch learns of changes, by what the server lists -------------------------------

struct KindCase {
  const char* name;
  std::vector<std::string> serverSettings;
  bool useIdle;
  TIdWatchKind kind;
  bool idleOnWire;
  bool notifyOnWire;
};

const KindCase kKindCases[] = {
    {"NotifyInsideIdle", {}, true, wkNotify, true, true},
    {"NotifyWithoutIdle", {}, false, wkNotify, false, true},
    {"IdleWhereNotifyIsNotListed", {kWithoutNotify}, true, wkIdle, true, false},
    {"PollingWhereNeitherIsListed", {kWithoutIdleOrNotify}, true, wkPoll, false, false},
};

class WatchKinds : public WatchReal, public ::testing::WithParamInterface<KindCase> {};

// A second session appends, sets \Seen, expunges, delivers to Work and sets \Seen there: each
// change reaches the report with both counts right, on one connection, every report fresh and
// different from the one before; Stop ends the session with LOGOUT (after DONE when idling).
TEST_P(WatchKinds, SeesEveryChangeOnOneConnection) {
  const KindCase& c = GetParam();
  StartServer(c.serverSettings);
  StartProxy();
  TIdMailboxWatchSettings settings = Settings(kProxyPort);
  settings.UseIdle = c.useIdle;
  RunningWatch running(settings, reports_);

  int at = reports_.WaitFor(0, FreshWith({{2, 1}, {1, 1}}), "of the stored figures");
  ASSERT_GE(at, 0);
  EXPECT_EQ(running.Watch().Kind(), c.kind);

  struct Step {
    const char* what;
    std::function<void(PlainImapPeer&)> change;
    std::vector<Count> expected;
  };
  const Step steps[] = {
      {"after an APPEND to INBOX",
       [](PlainImapPeer& p) {
         p.Command("SELECT INBOX");
         p.Append("INBOX", Message("New in INBOX"));
       },
       {{3, 2}, {1, 1}}},
      {"after \\Seen set on the new message",
       [](PlainImapPeer& p) { p.Command("STORE 3 +FLAGS.SILENT (\\Seen)"); },
       {{3, 1}, {1, 1}}},
      {"after the unseen message 1 is expunged",
       [](PlainImapPeer& p) {
         p.Command("STORE 1 +FLAGS.SILENT (\\Deleted)");
         p.Command("EXPUNGE");
       },
       {{2, 0}, {1, 1}}},
      {"after a delivery to Work",
       [](PlainImapPeer& p) { p.Append("Work", Message("New in Work")); },
       {{2, 0}, {2, 2}}},
      {"after \\Seen set in Work",
       [](PlainImapPeer& p) {
         p.Command("SELECT Work");
         p.Command("STORE 1 +FLAGS.SILENT (\\Seen)");
       },
       {{2, 0}, {2, 1}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(Peer());
    at = reports_.WaitFor(static_cast<size_t>(at) + 1, FreshWith(step.expected), step.what);
    ASSERT_GE(at, 0);
  }

  // Two more wake-ups (an IDLE renewed, a NOOP) with nothing changed bring no report.
  const auto wakeUps = [](const std::vector<std::string>& lines) {
    return CountMatching(lines, kIdle) + CountMatching(lines, kNoop);
  };
  const size_t reportsBefore = reports_.All().size();
  const int wakeUpsBefore = wakeUps(proxy_->ClientLines().at(0));
  WaitForWire(
      [&](const std::vector<std::string>& lines) { return wakeUps(lines) >= wakeUpsBefore + 2; },
      "two more wake-ups");
  EXPECT_EQ(reports_.All().size(), reportsBefore);

  running.StopAndExpectCleanEnd();
  const std::vector<TFigures> all = reports_.All();
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(FreshWith(CountsOf(all[i]))(all[i])) << "report " << i << ": " << Describe(all[i]);
    if (i > 0) {
      EXPECT_FALSE(SameCounts(all[i], CountsOf(all[i - 1])))
          << "report " << i << " repeats the one before: " << Describe(all[i]);
    }
  }
  EXPECT_EQ(running.Watch().Kind(), c.kind);
  EXPECT_EQ(secretCalls_.load(), 1);

  const auto clientLines = proxy_->ClientLines();
  const auto serverLines = proxy_->ServerLines();
  ASSERT_EQ(clientLines.size(), 1u) << "the watch connected more than once";
  const std::vector<std::string>& wire = clientLines[0];
  EXPECT_EQ(CountMatching(wire, kIdle) > 0, c.idleOnWire);
  EXPECT_EQ(CountMatching(wire, kNotify), c.notifyOnWire ? 1 : 0);
  const std::string dump = Interleaved(wire, serverLines[0]);
  ASSERT_GE(wire.size(), 2u) << dump;
  // Every IDLE ended with DONE before the LOGOUT that ends the session.
  EXPECT_TRUE(std::regex_match(wire.back(), kLogout)) << dump;
  EXPECT_EQ(CountMatching(wire, kDone), CountMatching(wire, kIdle)) << dump;
  EXPECT_EQ(CountMatching(serverLines[0], std::regex(R"(\* BYE Logging out)")), 1) << dump;
  if (std::getenv("ID_WATCH_WIRE") != nullptr) std::cout << dump;
}

INSTANTIATE_TEST_SUITE_P(Servers, WatchKinds, ::testing::ValuesIn(kKindCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Renewal ---------------------------------------------------------------------------------

// With a short renewal the wire shows IDLE ended by DONE and begun again, each answered by the
// server; nothing changed, so nothing beyond the first report; the renewed IDLE still hears.
TEST_F(WatchReal, IdleIsRenewed) {
  StartServer();
  StartProxy();
  TIdMailboxWatchSettings settings = Settings(kProxyPort);
  settings.IdleRenewalMs = 300;
  RunningWatch running(settings, reports_);
  ASSERT_GE(reports_.WaitFor(0, FreshWith({{2, 1}, {1, 1}}), "of the stored figures"), 0);

  WaitForWire(
      [](const std::vector<std::string>& lines) {
        std::string order;
        for (const std::string& l : lines) {
          if (std::regex_match(l, kIdle)) order += 'I';
          if (l == "DONE") order += 'D';
        }
        return order.find("IDIDI") != std::string::npos;
      },
      "IDLE, DONE, IDLE, DONE, IDLE");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(reports_.All().size(), 1u);

  Peer().Append("INBOX", Message("After renewals"));
  ASSERT_GE(reports_.WaitFor(1, FreshWith({{3, 2}, {1, 1}}), "of the appended message"), 0);
  running.StopAndExpectCleanEnd();

  // Each IDLE was begun ("+ idling") and each DONE answered ("Idle completed").
  const std::vector<std::string> client = proxy_->ClientLines().at(0);
  const std::vector<std::string> server = proxy_->ServerLines().at(0);
  EXPECT_EQ(CountMatching(server, std::regex(R"(\+ idling)")), CountMatching(client, kIdle));
  EXPECT_EQ(CountMatching(server, std::regex(R"(C\d+ OK Idle completed.*)")),
            CountMatching(client, kDone));
}

// --- A lost connection -----------------------------------------------------------------------

class WatchLoss;
struct LossCase {
  const char* name;
  int32_t renewalMs;
  int32_t marginMs;
  int32_t livenessMs;
  void (*cut)(WatchLoss&);
  bool timedOut;     // the loss shows as a read that timed out, not as a closed connection
  bool nft = false;  // the cut drops packets with nftables
};

class WatchLoss : public WatchReal, public ::testing::WithParamInterface<LossCase> {
 public:
  void TearDown() override {
    if (stopped_ > 0) ::kill(stopped_, SIGCONT);
    if (dropping_) (void)std::system("nft delete table inet idtest 2>/dev/null");
    WatchReal::TearDown();
  }

  // The imap process that serves the watch's session (the only one: the case has no other
  // session); a child of the master this case started.
  pid_t SessionProcess() {
    const std::vector<pid_t> imap = ImapProcesses();
    EXPECT_EQ(imap.size(), 1u) << "imap processes of the server";
    return imap.size() == 1 ? imap[0] : 0;
  }
  // kill -9 of the session's process.
  void KillSessionProcess() {
    const pid_t imap = SessionProcess();
    ASSERT_GT(imap, 0);
    ASSERT_EQ(::kill(imap, SIGKILL), 0);
  }
  // SIGSTOP of the session's process: its kernel still holds the connection and answers TCP
  // keepalive, the server says nothing. The case's end lets it go on.
  void StopSessionProcess() {
    const pid_t imap = SessionProcess();
    ASSERT_GT(imap, 0);
    ASSERT_EQ(::kill(imap, SIGSTOP), 0);
    stopped_ = imap;
  }
  void Silence() { relay_->Freeze(); }
  // Every packet of the watch's connection to the relay dropped in this case's network (no FIN,
  // no RST); a new connection comes from another port and goes through.
  void DropPackets() {
    const int port = WatchClientPort();
    ASSERT_GT(port, 0) << "no connection to the relay";
    const std::string p = std::to_string(port);
    const std::string rules =
        "nft add table inet idtest && "
        "nft add chain inet idtest input '{ type filter hook input priority 0; }' && "
        "nft add rule inet idtest input tcp sport " +
        p +
        " drop && "
        "nft add rule inet idtest input tcp dport " +
        p + " drop";
    dropping_ = true;
    NetAdminForChildren();
    ASSERT_EQ(std::system(rules.c_str()), 0) << rules;
  }

  std::unique_ptr<TcpRelay> relay_;

 private:
  // A user who is not root holds CAP_NET_ADMIN in the user namespace of this process's private
  // network, but a program it starts would lose it: made inheritable and ambient, it stays with
  // nft. As root nft has it anyway.
  static void NetAdminForChildren() {
    if (::geteuid() == 0) return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].inheritable |= CAP_TO_MASK(CAP_NET_ADMIN);
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    ASSERT_EQ(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0), 0);
  }
  // The local port of the one established connection to the relay's port (/proc/net/tcp).
  static int WatchClientPort() {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto portOf = [](const std::string& address) {
        return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
      };
      if (state == "01" && portOf(remote) == kRelayPort) return portOf(local);
    }
    return 0;
  }

  pid_t stopped_ = 0;
  bool dropping_ = false;
};

bool HaveNft() {
  return std::system("command -v nft >/dev/null 2>&1") == 0;
}

const LossCase kLossCases[] = {
    // Deadlines far beyond the wait: only the closed connection can make the figures stale.
    {"ServerProcessKilled", 120000, 120000, 120000, [](WatchLoss& t) { t.KillSessionProcess(); },
     false},
    {"ConnectionGoesSilent", 1000, 1000, 30000, [](WatchLoss& t) { t.Silence(); }, true},
    // The renewal and the margin far beyond the wait: only the liveness finds these out.
    {"ServerProcessStopped", 120000, 120000, 2000, [](WatchLoss& t) { t.StopSessionProcess(); },
     true},
    {"PacketsDropped", 120000, 120000, 2000, [](WatchLoss& t) { t.DropPackets(); }, true, true},
};

// The figures turn stale with the error, the last known counts kept; the watch logs in again
// (asking Secret again) and reports the counts of the new session, which include a message
// delivered while it was away.
TEST_P(WatchLoss, StaleThenFreshAfterReconnect) {
  const LossCase& c = GetParam();
  if (c.nft && !HaveNft()) GTEST_SKIP() << "nft is not installed";
  StartServer();
  relay_ =
      std::make_unique<TcpRelay>(TcpRelay::Options{.port = kRelayPort, .upstreamPort = kTlsPort});
  relay_->Start();
  TIdMailboxWatchSettings settings = Settings(kRelayPort);
  settings.IdleRenewalMs = c.renewalMs;
  settings.ReadDeadlineMarginMs = c.marginMs;
  settings.LivenessMs = c.livenessMs;
  std::atomic<bool> delivered{false};
  RunningWatch running(settings, reports_);
  const int fresh = reports_.WaitFor(0, FreshWith({{2, 1}, {1, 1}}), "of the stored figures");
  ASSERT_GE(fresh, 0);
  ASSERT_EQ(running.Watch().Kind(), wkNotify);

  // Delivered once the watch has said the figures are stale, before it may reconnect.
  reports_.OnReport([&](const TFigures& report) {
    if (AllStale(report) && !delivered.exchange(true)) server_->AddMessages("alice", 1, "INBOX");
  });
  c.cut(*this);
  ASSERT_FALSE(HasFatalFailure());

  const int stale = reports_.WaitFor(static_cast<size_t>(fresh) + 1, AllStale, "of stale figures");
  ASSERT_GE(stale, 0);
  const TFigures lost = reports_.At(stale);
  EXPECT_TRUE(SameCounts(lost, {{2, 1}, {1, 1}})) << Describe(lost);
  EXPECT_EQ(lost[0].Error == u"Read timed out.", c.timedOut) << Describe(lost);
  EXPECT_EQ(lost[0].Error, lost[1].Error);
  EXPECT_EQ(stale, fresh + 1) << "a report between the last fresh one and the stale one";

  ASSERT_GE(reports_.WaitFor(static_cast<size_t>(stale) + 1, FreshWith({{3, 2}, {1, 1}}),
                             "of the figures after the reconnect"),
            0);
  EXPECT_TRUE(delivered.load());
  EXPECT_EQ(secretCalls_.load(), 2);
  EXPECT_EQ(relay_->Accepted(), 2);
  EXPECT_EQ(running.Watch().Kind(), wkNotify);
  running.StopAndExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Losses, WatchLoss, ::testing::ValuesIn(kLossCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A "* BYE" where none is due (here the proxy's answer to DONE in place of the server's, once)
// is a lost session: stale with the server's own words for it, then a new session.
TEST_F(WatchReal, UnexpectedByeMakesTheFiguresStale) {
  StartServer();
  StartProxy();
  proxy_->SetHook(
      [this, said = std::make_shared<std::atomic<bool>>(false)](const std::string& line) {
        wireChanged_.notify_all();
        TlsRecordingProxy::Answer answer;
        if (line == "DONE" && !said->exchange(true)) {
          answer.relay = false;
          answer.reply = "* BYE Shutting down for maintenance.\r\n";
          answer.close = true;
        }
        return answer;
      });
  TIdMailboxWatchSettings settings = Settings(kProxyPort);
  settings.IdleRenewalMs = 300;
  RunningWatch running(settings, reports_);
  const int stale = reports_.WaitFor(0, AllStale, "of stale figures");
  ASSERT_GE(stale, 0);
  const TFigures lost = reports_.At(stale);
  EXPECT_TRUE(SameCounts(lost, {{2, 1}, {1, 1}})) << Describe(lost);
  EXPECT_EQ(ToUtf8(lost[0].Error), "The server ended the session: Shutting down for maintenance.")
      << Describe(lost);
  ASSERT_GE(reports_.WaitFor(static_cast<size_t>(stale) + 1, FreshWith({{2, 1}, {1, 1}}),
                             "of the figures after the reconnect"),
            0);
  EXPECT_EQ(secretCalls_.load(), 2);
  running.StopAndExpectCleanEnd();
  EXPECT_EQ(proxy_->ClientLines().size(), 2u);
}

// A secret that cannot be had ends that attempt as a lost connection does: stale with its
// text, then a new attempt that asks again.
TEST_F(WatchReal, FailingSecretIsAskedAgain) {
  StartServer();
  TIdMailboxWatchSettings settings = Settings(kTlsPort);
  settings.Secret = [this] {
    if (++secretCalls_ == 1) throw std::runtime_error("The keyring is locked.");
    return String(u"secret");
  };
  RunningWatch running(settings, reports_);
  const int stale = reports_.WaitFor(0, AllStale, "of stale figures");
  ASSERT_GE(stale, 0);
  EXPECT_EQ(reports_.At(stale)[0].Error, u"The keyring is locked.");
  ASSERT_GE(reports_.WaitFor(static_cast<size_t>(stale) + 1, FreshWith({{2, 1}, {1, 1}}),
                             "of the stored figures"),
            0);
  EXPECT_EQ(secretCalls_.load(), 2);
  running.StopAndExpectCleanEnd();
}

// --- What no reconnect mends -----------------------------------------------------------------

struct RefusalCase {
  const char* name;
  const char16_t* password;
  std::vector<String> mailboxes;
  const char* text;     // in the error
  bool mailboxRefused;  // raised as EIdWatchMailboxRefused
};

const RefusalCase kRefusalCases[] = {
    {"WrongPassword", u"wrong", {u"INBOX"}, "[AUTHENTICATIONFAILED]", false},
    {"MissingSelectedMailbox", u"secret", {u"Nowhere", u"INBOX"}, "Nowhere", true},
    {"MissingOtherMailbox", u"secret", {u"INBOX", u"Nowhere"}, "Nowhere", true},
};

class WatchRefusal : public WatchReal, public ::testing::WithParamInterface<RefusalCase> {};

// Run raises the server's refusal after one report of stale figures carrying its text, and
// does not try again.
TEST_P(WatchRefusal, RunRaisesAfterReportingStale) {
  const RefusalCase& c = GetParam();
  StartServer();
  TIdMailboxWatchSettings settings = Settings(kTlsPort);
  settings.Mailboxes = c.mailboxes;
  settings.Secret = [this, &c] {
    ++secretCalls_;
    return String(c.password);
  };
  RunningWatch running(settings, reports_);
  std::exception_ptr error;
  ASSERT_TRUE(running.WaitForEnd(error)) << "Run did not end";
  ASSERT_TRUE(error) << "Run returned without raising";
  String text;
  try {
    std::rethrow_exception(error);
  } catch (const EIdReplyIMAP4Error& e) {
    text = e.Message();
    EXPECT_EQ(dynamic_cast<const EIdWatchMailboxRefused*>(&e) != nullptr, c.mailboxRefused);
  } catch (const std::exception& e) {
    FAIL() << "not EIdReplyIMAP4Error: " << e.what();
  }
  EXPECT_NE(ToUtf8(text).find(c.text), std::string::npos) << ToUtf8(text);
  const std::vector<TFigures> all = reports_.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(AllStale(all[0])) << Describe(all[0]);
  for (const TIdMailboxFigures& f : all[0]) EXPECT_EQ(f.Error, text);
  EXPECT_EQ(secretCalls_.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Refusals, WatchRefusal, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A session per mailbox where the server has IDLE but not NOTIFY ---------------------------

// Four mailboxes on an IDLE-only server: a delivery to each is pushed on its own session. The
// probes and renewals are far beyond the wait, so a figure read only at a wake-up of another
// session fails the case.
TEST_F(WatchReal, IdleOnlySeesADeliveryToEachOfFourMailboxes) {
  StartServer({kWithoutNotify});
  server_->AddMessages("alice", 1, "Box2");
  server_->AddMessages("alice", 1, "Box3");
  TIdMailboxWatchSettings settings = Settings(kTlsPort);
  settings.Mailboxes = {u"INBOX", u"Work", u"Box2", u"Box3"};
  settings.PollIntervalMs = 600000;
  settings.IdleRenewalMs = 600000;
  settings.LivenessMs = 300000;
  RunningWatch running(settings, reports_);
  std::vector<Count> expected{{2, 1}, {1, 1}, {1, 1}, {1, 1}};
  int at = reports_.WaitFor(0, FreshWith(expected), "of the stored figures");
  ASSERT_GE(at, 0);
  EXPECT_EQ(running.Watch().Kind(), wkIdle);
  const char* const mailboxes[] = {"Box3", "Box2", "Work", "INBOX"};
  for (const char* mailbox : mailboxes) {
    SCOPED_TRACE(mailbox);
    // Each session reads its figures before it idles: the delivery waits until all idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Peer().Append(mailbox, Message(std::string("New in ") + mailbox));
    for (size_t i = 0; i < settings.Mailboxes.size(); ++i) {
      if (ToUtf8(settings.Mailboxes[i]) == mailbox) {
        ++expected[i].messages;
        ++expected[i].unseen;
      }
    }
    at = reports_.WaitFor(static_cast<size_t>(at) + 1, FreshWith(expected), "of the delivery");
    ASSERT_GE(at, 0);
  }
  running.StopAndExpectCleanEnd();
}

// Dovecot's own limit of connections per user and address (one) refuses the sessions of Work
// and Box2: each is read by STATUS on the first session, said once, and not tried again.
TEST_F(WatchReal, ConnectionLimitPutsTheRefusedMailboxesOnPolling) {
  StartServer({kWithoutNotify, "mail_max_userip_connections = 1"});
  server_->AddMessages("alice", 1, "Box2");
  TIdMailboxWatchSettings settings = Settings(kTlsPort);
  settings.Mailboxes = {u"INBOX", u"Work", u"Box2"};
  RunningWatch running(settings, reports_);
  const auto limited = [](const TIdMailboxFigures& f) {
    return !f.Fresh && ToUtf8(f.Error).find("read by STATUS") != std::string::npos;
  };
  int at = reports_.WaitFor(0, FreshWith({{2, 1}, {1, 1}, {1, 1}}), "of every figure fresh");
  ASSERT_GE(at, 0);
  // The limit leaves no connection for a peer: the message goes into the store itself.
  server_->AddMessages("alice", 1, "Box2");
  at = reports_.WaitFor(static_cast<size_t>(at) + 1, FreshWith({{2, 1}, {1, 1}, {2, 2}}),
                        "of the delivery to a polled mailbox");
  ASSERT_GE(at, 0);
  // Well past a few back-offs: each refusal said once, every figure fresh since.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::vector<TFigures> all = reports_.All();
  for (size_t mailbox = 1; mailbox < 3; ++mailbox) {
    int said = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (limited(all[i][mailbox]) && (i == 0 || !limited(all[i - 1][mailbox]))) ++said;
    }
    EXPECT_EQ(said, 1) << ToUtf8(settings.Mailboxes[mailbox]);
  }
  for (size_t i = static_cast<size_t>(at); i < all.size(); ++i) {
    EXPECT_TRUE(FreshWith(CountsOf(all[i]))(all[i])) << "report " << i << ": " << Describe(all[i]);
  }
  running.StopAndExpectCleanEnd();
}

// A cap of two connections with six mailboxes on an IDLE-only server: INBOX and Work idle on a
// session each, the four others are read by STATUS on the first session, and a delivery to each
// of the six is seen. The server holds the two sessions alone before the deliveries, and only
// those and the peer's after them.
TEST_F(WatchReal, ConnectionCapOfTwoPollsTheMailboxesBeyondIt) {
  StartServer({kWithoutNotify});
  for (const char* box : {"Box2", "Box3", "Box4", "Box5"}) server_->AddMessages("alice", 1, box);
  TIdMailboxWatchSettings settings = Settings(kTlsPort);
  settings.Mailboxes = {u"INBOX", u"Work", u"Box2", u"Box3", u"Box4", u"Box5"};
  settings.MaxConnections = 2;
  settings.PollIntervalMs = 300;
  // The probes and renewals far beyond the wait: a polled figure is read only by the polling.
  settings.IdleRenewalMs = 600000;
  settings.LivenessMs = 300000;
  RunningWatch running(settings, reports_);
  std::vector<Count> expected{{2, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
  int at = reports_.WaitFor(0, FreshWith(expected), "of the stored figures");
  ASSERT_GE(at, 0);
  EXPECT_EQ(running.Watch().Kind(), wkIdle);
  ASSERT_TRUE(WaitForSessions(2)) << ImapProcesses().size() << " sessions";
  // Each session reads its figures before it idles: the first delivery waits until both idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (size_t i = settings.Mailboxes.size(); i-- > 0;) {
    const std::string mailbox = ToUtf8(settings.Mailboxes[i]);
    SCOPED_TRACE(mailbox);
    Peer().Append(mailbox, Message("New in " + mailbox));
    ++expected[i].messages;
    ++expected[i].unseen;
    at = reports_.WaitFor(static_cast<size_t>(at) + 1, FreshWith(expected), "of the delivery");
    ASSERT_GE(at, 0);
  }
  EXPECT_EQ(ImapProcesses().size(), 3u) << "the watch's two sessions and the peer's";
  EXPECT_EQ(secretCalls_.load(), 2);
  running.StopAndExpectCleanEnd();
}

// One session of three lost (the imap process of Work's session killed): Work's figure is stale
// while INBOX's and Box2's stay fresh in every report; Work's session comes back with the message
// delivered while it was away, and its next delivery is pushed again.
TEST_F(WatchReal, OneLostSessionOfSeveralMakesOnlyItsMailboxStale) {
  StartServer({kWithoutNotify});
  server_->AddMessages("alice", 1, "Box2");
  TIdMailboxWatchSettings settings = Settings(kTlsPort);
  settings.Mailboxes = {u"INBOX", u"Work", u"Box2"};
  settings.IdleRenewalMs = 600000;
  settings.LivenessMs = 300000;
  RunningWatch running(settings, reports_);
  const int fresh = reports_.WaitFor(0, FreshWith({{2, 1}, {1, 1}, {1, 1}}), "of every figure");
  ASSERT_GE(fresh, 0);
  ASSERT_TRUE(WaitForSessions(3)) << ImapProcesses().size() << " sessions";
  const pid_t work = SessionOf("Work");
  ASSERT_GT(work, 0) << "no session holds Work";

  const auto workStale = [](const TFigures& r) { return !r[1].Fresh && !r[1].Error.empty(); };
  std::atomic<bool> delivered{false};
  reports_.OnReport([&](const TFigures& report) {
    if (workStale(report) && !delivered.exchange(true)) server_->AddMessages("alice", 1, "Work");
  });
  ASSERT_EQ(::kill(work, SIGKILL), 0);
  const int stale = reports_.WaitFor(static_cast<size_t>(fresh) + 1, workStale, "of Work stale");
  ASSERT_GE(stale, 0);
  const int back = reports_.WaitFor(static_cast<size_t>(stale) + 1,
                                    FreshWith({{2, 1}, {2, 2}, {1, 1}}), "of Work back");
  ASSERT_GE(back, 0);
  EXPECT_TRUE(delivered.load());
  const std::vector<TFigures> all = reports_.All();
  for (size_t i = static_cast<size_t>(fresh); i <= static_cast<size_t>(back); ++i) {
    for (const size_t other : {size_t{0}, size_t{2}}) {
      EXPECT_TRUE(all[i][other].Fresh && all[i][other].Error.empty())
          << "report " << i << ": " << Describe(all[i]);
    }
  }
  EXPECT_EQ(secretCalls_.load(), 4) << "three logins and Work's again";
  EXPECT_NE(SessionOf("Work"), work);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Peer().Append("Work", Message("New in Work"));
  ASSERT_GE(reports_.WaitFor(static_cast<size_t>(back) + 1, FreshWith({{2, 1}, {3, 3}, {1, 1}}),
                             "of the delivery to Work's new session"),
            0);
  running.StopAndExpectCleanEnd();
}

}  // namespace
