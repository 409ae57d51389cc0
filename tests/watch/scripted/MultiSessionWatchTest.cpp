// The watch on a server with IDLE but without NOTIFY, against a scripted server that serves many
// connections at once (plain TCP through the watch's transport seam): a session per mailbox up to
// the cap, the others polled, a connection refused for the server's limit, one session dropped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/IdIOHandlerSocket.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;

namespace {

using TFigures = std::vector<TIdMailboxFigures>;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Every wait for the watch; far above what any step takes, so only a hang reaches it.
constexpr auto kBound = seconds(20);

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An IMAP server with IDLE and without NOTIFY, one thread per connection; every mailbox's
// figures its own, a delivery pushed to the connections that selected it.
class ManyConnectionsServer {
 public:
  // Answers LOGIN on the connection with this index (from 0); empty: the sound answer.
  using LoginAnswer = std::function<std::string(int index, const std::string& tag)>;

  explicit ManyConnectionsServer(LoginAnswer login = {}) : login_(std::move(login)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(address.sin_port);
    accept_ = std::thread([this] { Accept(); });
  }
  ~ManyConnectionsServer() {
    stop_ = true;
    accept_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : conns_) {
      c->thread.join();
      ::close(c->fd);
    }
    ::close(listen_);
  }
  ManyConnectionsServer(const ManyConnectionsServer&) = delete;
  ManyConnectionsServer& operator=(const ManyConnectionsServer&) = delete;

  uint16_t Port() const { return port_; }

  // A new unseen message in the mailbox, pushed as EXISTS to every connection idling on it.
  void Deliver(const std::string& mailbox) {
    std::lock_guard lock(mutex_);
    Figures& f = mailboxes_[mailbox];
    ++f.messages;
    ++f.unseen;
    for (auto& c : conns_) {
      if (c->selected == mailbox && c->idling)
        SendLocked(*c, "* " + std::to_string(f.messages) + " EXISTS\r\n");
    }
  }
  // Resets the connection that selected the mailbox.
  void Drop(const std::string& mailbox) {
    std::lock_guard lock(mutex_);
    for (auto& c : conns_) {
      if (c->selected == mailbox && !c->ended) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Commands seen so far, each as "index COMMAND" (its connection's index).
  std::vector<std::string> Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  int Count(const std::string& command) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(commands_.begin(), commands_.end(),
                      [&](const std::string& c) { return c.substr(c.find(' ') + 1) == command; }));
  }
  // The connections open at once, at most.
  int MostAtOnce() {
    std::lock_guard lock(mutex_);
    return mostAtOnce_;
  }
  // The index of the connection that selected the mailbox; -1 when none has.
  int ConnectionOf(const std::string& mailbox) {
    std::lock_guard lock(mutex_);
    for (auto& c : conns_) {
      if (c->selected == mailbox) return c->index;
    }
    return -1;
  }

 private:
  struct Figures {
    int messages = 3;
    int unseen = 1;
  };
  struct Conn {
    int fd = -1;
    int index = 0;
    std::string selected;
    bool idling = false;
    bool ended = false;
    std::thread thread;
  };

  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      conn->index = static_cast<int>(conns_.size());
      Conn* c = conn.get();
      conns_.push_back(std::move(conn));
      ++open_;
      mostAtOnce_ = std::max(mostAtOnce_, open_);
      c->thread = std::thread([this, c] { Serve(*c); });
    }
  }

  void SendLocked(Conn& c, const std::string& bytes) {
    if (!c.ended) (void)::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void Send(Conn& c, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    SendLocked(c, bytes);
  }

  void Serve(Conn& c) {
    Send(c, "* OK ready\r\n");
    std::string buffer;
    std::string idleTag;
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n")) == std::string::npos) {
        char chunk[4096];
        const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (got <= 0) return End(c);
        buffer.append(chunk, static_cast<size_t>(got));
      }
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      std::istringstream words(line);
      std::string tag, command, argument;
      words >> tag >> command >> argument;
      argument.erase(std::remove(argument.begin(), argument.end(), '"'), argument.end());
      if (Upper(tag) == "DONE") {
        command = "DONE";
        tag = idleTag;
      }
      command = Upper(command);
      std::unique_lock lock(mutex_);
      commands_.push_back(std::to_string(c.index) + " " + command);
      const std::string ok = tag + " OK " + command + " completed\r\n";
      if (command == "LOGIN") {
        const std::string own = login_ ? login_(c.index, tag) : std::string();
        if (!own.empty()) {
          SendLocked(c, own);
          continue;
        }
        SendLocked(c, "* CAPABILITY IMAP4rev1 IDLE\r\n" + ok);
      } else if (command == "CAPABILITY") {
        SendLocked(c, "* CAPABILITY IMAP4rev1 IDLE\r\n" + ok);
      } else if (command == "SELECT") {
        c.selected = argument;
        const Figures& f = mailboxes_[argument];
        SendLocked(c, "* " + std::to_string(f.messages) +
                          " EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n" + tag +
                          " OK [READ-WRITE] SELECT completed\r\n");
      } else if (command == "SEARCH") {
        const Figures& f = mailboxes_[c.selected];
        std::string found = "* SEARCH";
        for (int i = 1; i <= f.unseen; ++i) found += " " + std::to_string(i);
        SendLocked(c, found + "\r\n" + ok);
      } else if (command == "STATUS") {
        const Figures& f = mailboxes_[argument];
        SendLocked(c, "* STATUS " + argument + " (MESSAGES " + std::to_string(f.messages) +
                          " UNSEEN " + std::to_string(f.unseen) + ")\r\n" + ok);
      } else if (command == "IDLE") {
        idleTag = tag;
        c.idling = true;
        SendLocked(c, "+ idling\r\n");
      } else if (command == "DONE") {
        c.idling = false;
        SendLocked(c, ok);
      } else if (command == "LOGOUT") {
        SendLocked(c, "* BYE logging out\r\n" + ok);
        lock.unlock();
        return End(c);
      } else if (command == "NOOP" || command == "ID") {
        SendLocked(c, ok);
      } else {
        SendLocked(c, tag + " BAD unexpected command\r\n");
      }
    }
  }

  void End(Conn& c) {
    std::lock_guard lock(mutex_);
    if (c.ended) return;
    c.ended = true;
    c.idling = false;
    ::shutdown(c.fd, SHUT_RDWR);
    --open_;
  }

  LoginAnswer login_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::map<std::string, Figures> mailboxes_;
  std::vector<std::string> commands_;
  int open_ = 0;
  int mostAtOnce_ = 0;
  std::thread accept_;
};

// The watch on a thread of its own; its reports kept. The destructor stops it and bounds the
// stop.
class WatchThread {
 public:
  explicit WatchThread(TIdMailboxWatchSettings settings)
      : watch_(std::move(settings), [this](const TFigures& figures) { Take(figures); }) {
    thread_ = std::thread([this] {
      try {
        watch_.Run();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the watch raised: " << error.what();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~WatchThread() {
    const auto asked = Clock::now();
    watch_.Stop();
    {
      std::unique_lock lock(mutex_);
      EXPECT_TRUE(changed_.wait_for(lock, seconds(10), [this] { return ended_; }))
          << "Run did not end after Stop";
    }
    thread_.join();
    EXPECT_LT(Clock::now() - asked, seconds(10));
  }
  WatchThread(const WatchThread&) = delete;
  WatchThread& operator=(const WatchThread&) = delete;

  TIdWatchKind Kind() const { return watch_.Kind(); }
  void ClocksMoved() { watch_.ClocksMoved(); }
  // Whether a report after the first `from` for which done gives true has come in the bound.
  bool ReportedAfter(size_t from, const std::function<bool(const TFigures&)>& done,
                     Clock::duration bound = kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      return reports_.size() > from && std::any_of(reports_.begin() + from, reports_.end(), done);
    });
  }
  std::vector<TFigures> Reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }
  // Whether two reports ever ran at once.
  bool Overlapped() const { return overlapped_.load(); }

 private:
  void Take(const TFigures& figures) {
    if (inReport_.exchange(true)) overlapped_ = true;
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(figures);
    }
    changed_.notify_all();
    inReport_ = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TFigures> reports_;
  bool ended_ = false;
  std::atomic<bool> inReport_{false};
  std::atomic<bool> overlapped_{false};
  TIdMailboxWatch watch_;
  std::thread thread_;
};

std::vector<String> Names(int count) {
  std::vector<String> names{u"INBOX"};
  for (int i = 1; i < count; ++i) names.push_back(u"Box" + IntToStr(static_cast<int64_t>(i)));
  return names;
}

TIdMailboxWatchSettings SettingsFor(const ManyConnectionsServer& server, int mailboxes) {
  TIdMailboxWatchSettings settings;
  settings.Host = u"127.0.0.1";
  settings.Port = server.Port();
  settings.Username = u"me";
  settings.Secret = [] { return String(u"secret"); };
  settings.Mailboxes = Names(mailboxes);
  settings.ConnectTimeoutMs = 5000;
  settings.Transport = [] { return std::make_unique<TIdIOHandlerSocket>(); };
  return settings;
}

bool AllFresh(const TFigures& figures) {
  return std::all_of(figures.begin(), figures.end(),
                     [](const TIdMailboxFigures& f) { return f.Fresh; });
}

std::function<bool(const TFigures&)> FreshWith(size_t mailbox, int64_t messages) {
  return [=](const TFigures& figures) {
    return AllFresh(figures) && figures[mailbox].Messages == messages;
  };
}

TEST(MultiSessionWatch, EachMailboxIdlesOnItsOwnSessionAndAPushNeedsNoOtherSession) {
  ManyConnectionsServer server;
  WatchThread watch(SettingsFor(server, 4));
  ASSERT_TRUE(watch.ReportedAfter(0, FreshWith(3, 3)));
  EXPECT_EQ(watch.Kind(), wkIdle);
  // Every session idling before the delivery, so that the push reaches the third one.
  const auto idling = Clock::now() + kBound;
  while (server.Count("IDLE") < 4 && Clock::now() < idling)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(server.Count("IDLE"), 4);
  EXPECT_EQ(server.MostAtOnce(), 4);
  EXPECT_EQ(server.Count("STATUS"), 0) << "each mailbox is read on its own session";

  const size_t before = server.Commands().size();
  const size_t reports = watch.Count();
  server.Deliver("Box2");
  ASSERT_TRUE(watch.ReportedAfter(reports, FreshWith(2, 4)));
  const auto figures = watch.Reports().back();
  EXPECT_EQ(figures[2].Unseen, 2);
  const std::string third = std::to_string(server.ConnectionOf("Box2"));
  const std::vector<std::string> commands = server.Commands();
  for (size_t i = before; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].substr(0, commands[i].find(' ')), third)
        << "a command on another session: " << commands[i];
  }
  EXPECT_FALSE(watch.Overlapped());
}

TEST(MultiSessionWatch, MailboxesBeyondTheCapArePolledOnTheFirstSession) {
  ManyConnectionsServer server;
  TIdMailboxWatchSettings settings = SettingsFor(server, 6);
  settings.MaxConnections = 2;
  settings.PollIntervalMs = 500;
  WatchThread watch(std::move(settings));
  ASSERT_TRUE(watch.ReportedAfter(0, FreshWith(5, 3)));
  size_t reports = watch.Count();
  server.Deliver("Box5");
  ASSERT_TRUE(watch.ReportedAfter(reports, FreshWith(5, 4))) << "the polled mailbox was not read";
  reports = watch.Count();
  server.Deliver("Box1");
  ASSERT_TRUE(watch.ReportedAfter(reports, FreshWith(1, 4))) << "the second session's push";
  EXPECT_EQ(server.MostAtOnce(), 2);
  EXPECT_EQ(server.Count("LOGIN"), 2);
  EXPECT_EQ(server.ConnectionOf("Box5"), -1) << "a polled mailbox is never selected";
  EXPECT_FALSE(watch.Overlapped());
}

TEST(MultiSessionWatch, AConnectionRefusedForTheLimitPollsItsMailboxWithoutALoop) {
  // The third connection and every later one refused, as a server at its limit does.
  ManyConnectionsServer server([](int index, const std::string& tag) {
    return index >= 2 ? tag + " NO [LIMIT] Too many connections for this user\r\n" : std::string();
  });
  TIdMailboxWatchSettings settings = SettingsFor(server, 3);
  settings.PollIntervalMs = 500;
  WatchThread watch(std::move(settings));
  ASSERT_TRUE(watch.ReportedAfter(0, [](const TFigures& figures) {
    return std::any_of(figures.begin(), figures.end(), [](const TIdMailboxFigures& f) {
      const std::string error = ToUtf8(f.Error);
      return error.find("[LIMIT]") != std::string::npos &&
             error.find("read by STATUS every 1 s") != std::string::npos;
    });
  }));
  ASSERT_TRUE(watch.ReportedAfter(0, [](const TFigures& figures) { return AllFresh(figures); }));
  size_t reports = watch.Count();
  // The refused mailbox is the one no connection selected; it is now read by STATUS.
  const std::string refused = server.ConnectionOf("Box1") < 0 ? "Box1" : "Box2";
  const size_t index = refused == "Box1" ? 1 : 2;
  server.Deliver(refused);
  ASSERT_TRUE(watch.ReportedAfter(reports, FreshWith(index, 4)));
  // Well past a few back-offs: no new attempt.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(server.Count("LOGIN"), 3);
  size_t said = 0;
  bool saying = false;
  for (const TFigures& figures : watch.Reports()) {
    const bool now = ToUtf8(figures[index].Error).find("[LIMIT]") != std::string::npos;
    if (now && !saying) ++said;
    saying = now;
  }
  EXPECT_EQ(said, 1u) << "the refusal is said once";
}

TEST(MultiSessionWatch, ALostSessionMakesOnlyItsOwnMailboxStale) {
  ManyConnectionsServer server;
  WatchThread watch(SettingsFor(server, 3));
  ASSERT_TRUE(watch.ReportedAfter(0, AllFresh));
  const size_t reports = watch.Count();
  server.Drop("Box1");
  ASSERT_TRUE(
      watch.ReportedAfter(reports, [](const TFigures& figures) { return !figures[1].Fresh; }));
  for (const TFigures& figures : watch.Reports()) {
    EXPECT_TRUE(figures.size() == 3 && (figures[0].Fresh || figures[0].Messages < 0))
        << "the first session stayed up";
  }
  const auto after = watch.Reports();
  for (size_t i = reports; i < after.size(); ++i) {
    EXPECT_TRUE(after[i][0].Fresh);
    EXPECT_TRUE(after[i][2].Fresh);
  }
  // Back after its own back-off.
  ASSERT_TRUE(watch.ReportedAfter(
      reports, [](const TFigures& figures) { return AllFresh(figures); }, kBound));
  EXPECT_FALSE(watch.Overlapped());
}

// The machine's clocks with the boot-time clock moved ahead by the test (a suspend), each
// reading counted: the watch reads them whenever a wait of one of its sessions ends or wakes.
class SuspendedClocks {
 public:
  TIdWatchClockReadings Read() {
    ++reads_;
    TIdWatchClockReadings now = MachineClockReadings();
    now.Boot += milliseconds(slept_.load());
    now.Wall += milliseconds(slept_.load());
    return now;
  }
  void Suspend(milliseconds slept) { slept_ += slept.count(); }
  size_t Reads() const { return reads_.load(); }

 private:
  std::atomic<int64_t> slept_{0};
  std::atomic<size_t> reads_{0};
};

// Every session idles on its own thread without looking at anything while nothing happens; a
// wake for the clocks reaches every thread, so a suspend ends every session at once, and each
// comes back; the stop ends every session's wait at once, each with DONE and LOGOUT.
TEST(MultiSessionWatch, EverySessionSleepsUntilItsStopOrItsClocksWakeIt) {
  ManyConnectionsServer server;
  SuspendedClocks clocks;
  TIdMailboxWatchSettings settings = SettingsFor(server, 3);
  settings.LivenessMs = 600000;
  settings.IdleRenewalMs = 600000;
  settings.MaxBackoffMs = 50;
  settings.Clocks = [&clocks] { return clocks.Read(); };
  {
    WatchThread watch(std::move(settings));
    ASSERT_TRUE(watch.ReportedAfter(0, AllFresh));
    const auto until = Clock::now() + kBound;
    while (server.Count("IDLE") < 3 && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_EQ(server.Count("IDLE"), 3);
    std::this_thread::sleep_for(milliseconds(300));
    const size_t before = clocks.Reads();
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_LE(clocks.Reads() - before, 1u) << "a session looked at its clocks while idle";
    const size_t reports = watch.Count();
    clocks.Suspend(seconds(120));
    watch.ClocksMoved();
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(watch.ReportedAfter(reports, [i](const TFigures& figures) {
        return !figures[i].Fresh &&
               ToUtf8(figures[i].Error).find("suspended for 120 s") != std::string::npos;
      }));
    }
    // Back: a new login of each session, then every figure fresh after the last stale one.
    while (server.Count("IDLE") < 6 && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(server.Count("LOGIN"), 6);
    const std::vector<TFigures> after = watch.Reports();
    size_t lastStale = reports;
    for (size_t k = reports; k < after.size(); ++k) {
      if (!AllFresh(after[k])) lastStale = k;
    }
    EXPECT_TRUE(watch.ReportedAfter(lastStale, AllFresh)) << "not back after the suspend";
  }  // the stop, bounded by WatchThread
  // The sessions the suspend ended were not to be trusted: closed without a word.
  EXPECT_EQ(server.Count("DONE"), 3);
  EXPECT_EQ(server.Count("LOGOUT"), 3);
}

}  // namespace
