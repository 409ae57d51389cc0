// The watch's connect against servers that fall silent at each of its steps: the connect
// deadline bounds the TLS handshake, the greeting and the login too, not only the TCP connect,
// so the figures are reported stale with the reason soon after it, not after the read margin.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls/IdSSLOpenSSL.h"
#include "support/ScriptedServer.h"
#include "support/TestCA.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;
using namespace idtest;

namespace {

using Clock = std::chrono::steady_clock;

// Far above the connect deadline of 1 s, and far below the read margin of 30 s.
constexpr auto kBound = std::chrono::seconds(10);

// Where the server falls silent.
enum class Silence { Handshake, Greeting, Login };

void ServeUntilSilent(ScriptedConn& conn, Silence silence) {
  if (silence != Silence::Handshake) conn.StartTLS();
  if (silence == Silence::Login) {
    conn.SendLine("* OK ready");
    conn.ReadLine();
  }
  conn.WaitForClose();
}

// The first reason the watch gives for stale figures, and when it came.
class FirstError {
 public:
  void Take(const std::vector<TIdMailboxFigures>& figures) {
    std::lock_guard lock(mutex_);
    for (const TIdMailboxFigures& f : figures) {
      if (f.Fresh || f.Error.empty() || !error_.empty()) continue;
      error_ = ToUtf8(f.Error);
      changed_.notify_all();
    }
  }
  // The reason, or nothing when none came within the bound.
  std::string Wait(Clock::duration bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [this] { return !error_.empty(); });
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string error_;
};

TEST(WatchConnectTimeout, EachSilentStepOfTheConnectEndsAtTheConnectDeadline) {
  struct Row {
    const char* what;
    Silence silence;
    std::string error;
  } rows[] = {
      {"listener that never answers TLS", Silence::Handshake,
       "Error connecting with SSL.\r\nResource temporarily unavailable"},
      {"TLS server that never greets", Silence::Greeting, "Read timed out."},
      {"no answer to LOGIN", Silence::Login, "Read timed out."},
  };
  TestCA ca;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedServer server(
        {.Mode = ScriptedServer::Security::ImplicitTLS,
         .TLS = {ca.Localhost()},
         .Handler = [&row](ScriptedConn& conn) { ServeUntilSilent(conn, row.silence); },
         .RawTLS = true});
    TIdMailboxWatchSettings settings;
    settings.Host = u"127.0.0.1";
    settings.Port = server.Port();
    settings.Username = u"alice";
    settings.Secret = [] { return String(u"secret"); };
    settings.ConnectTimeoutMs = 1000;
    settings.Transport = [&ca]() -> std::unique_ptr<TIdIOHandler> {
      auto tls = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
      tls->SSLOptions.RootCertFile = FromUtf8(ca.CAFile());
      return tls;
    };
    FirstError first;
    TIdMailboxWatch watch(
        settings, [&first](const std::vector<TIdMailboxFigures>& figures) { first.Take(figures); });
    std::thread running([&watch] {
      try {
        watch.Run();
      } catch (const std::exception&) {
        // Only the reason reported matters here.
      }
    });
    EXPECT_EQ(first.Wait(kBound), row.error);
    watch.Stop();
    running.join();
  }
}

}  // namespace
