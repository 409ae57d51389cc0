// The watch against a private Dovecot that is stopped while the watch idles: the stale reason is
// the server's own goodbye as Dovecot words it, not the client's guess.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/DovecotFixture.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;

namespace {

using idtest::DovecotFixture;
using TFigures = std::vector<TIdMailboxFigures>;

// Far above what any step takes, so only a fault reaches it.
constexpr auto kWait = std::chrono::seconds(30);

// The watch's reports as they come, and a wait for one that matches.
class Reports {
 public:
  void Take(const TFigures& figures) {
    std::lock_guard lock(mutex_);
    all_.push_back(figures);
    changed_.notify_all();
  }
  // The index of the first report from `from` on that matches; -1 when none came within kWait.
  int WaitFor(size_t from, const std::function<bool(const TFigures&)>& matches) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, kWait, [&] {
      for (size_t i = from; i < all_.size(); ++i) {
        if (matches(all_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  TFigures At(int index) {
    std::lock_guard lock(mutex_);
    return all_.at(static_cast<size_t>(index));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TFigures> all_;
};

bool Fresh(const TFigures& f) {
  return !f.empty() && f[0].Fresh;
}

bool Stale(const TFigures& f) {
  return !f.empty() && !f[0].Fresh && !f[0].Error.empty();
}

TEST(WatchByeReal, AStoppedDovecotsGoodbyeIsTheStaleReason) {
  ID_REQUIRE_DOVECOT();
  DovecotFixture::Options options;
  options.users = {{"alice", "secret"}};
  auto server = std::make_unique<DovecotFixture>(options);
  server->Start();
  server->TrustCaForProcess();
  server->AddMessages("alice", 2, "INBOX");

  TIdMailboxWatchSettings settings;
  settings.Host = u"localhost";
  settings.Port = static_cast<uint16_t>(server->Port());
  settings.Username = u"alice";
  settings.Secret = [] { return String(u"secret"); };
  settings.ReadDeadlineMarginMs = 5000;
  settings.ConnectTimeoutMs = 5000;
  settings.MaxBackoffMs = 200;
  Reports reports;
  TIdMailboxWatch watch(settings, [&reports](const TFigures& f) { reports.Take(f); });
  std::thread running([&watch] {
    try {
      watch.Run();
    } catch (const std::exception&) {
      // Only the reports are looked at.
    }
  });
  struct StopAndJoin {
    TIdMailboxWatch& watch;
    std::thread& thread;
    ~StopAndJoin() {
      watch.Stop();
      thread.join();
    }
  } stopAndJoin{watch, running};

  const int fresh = reports.WaitFor(0, Fresh);
  ASSERT_GE(fresh, 0) << "no fresh figures";
  // Dovecot's master stopped as an administrator stops it (SIGTERM) says goodbye to every
  // session on the way down, about ten seconds later (its own delay); the fixture's Stop, which
  // removes the mail store at once, comes only after the goodbye has been read.
  pid_t master = 0;
  std::ifstream(server->Dir() + "/dovecot.pid") >> master;
  ASSERT_GT(master, 0);
  ASSERT_EQ(::kill(master, SIGTERM), 0);
  const int stale = reports.WaitFor(static_cast<size_t>(fresh) + 1, Stale);
  ASSERT_GE(stale, 0) << "no stale figures";
  EXPECT_EQ(ToUtf8(reports.At(stale)[0].Error),
            "The server ended the session: Server shutting down.");
}

}  // namespace
