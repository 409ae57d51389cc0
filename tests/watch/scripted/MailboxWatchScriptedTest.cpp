// The watch against scripted servers over implicit TLS with the test CA: servers that echo the
// secret in every text the watch builds, a server that drops each session after the login, and
// servers that never answer while the watch is asked to stop; servers that fall silent while the
// watch waits, and clocks that jump.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WatchConversations.h"
#include "platform/sasl/IdSASLOAuth.h"
#include "platform/tls/IdSSLOpenSSL.h"
#include "support/FullListener.h"
#include "support/TestCA.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;
using namespace idtest;

namespace {

using TFigures = std::vector<TIdMailboxFigures>;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Every wait for the watch; far above what any step takes, so only a hang reaches it.
constexpr auto kBound = seconds(20);
// What a stop may take in these tests: the promise is about a second, so only a wait that
// ignores the stop (a deadline of 30 s and more) reaches it.
constexpr auto kStopBound = seconds(10);

const std::string kPassword = "Tr0ub4dor&3";

// The watch running on a thread of its own; its reports kept. The destructor stops it.
class WatchThread {
 public:
  explicit WatchThread(TIdMailboxWatchSettings settings,
                       std::function<bool(const TFigures&)> stopWhen = {})
      : stopWhen_(std::move(stopWhen)),
        watch_(std::move(settings), [this](const TFigures& figures) { Take(figures); }) {
    thread_ = std::thread([this] {
      std::string raised;
      try {
        watch_.Run();
      } catch (const std::exception& error) {
        raised = error.what();
      }
      std::lock_guard lock(mutex_);
      raised_ = raised;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~WatchThread() {
    watch_.Stop();
    thread_.join();
  }
  WatchThread(const WatchThread&) = delete;
  WatchThread& operator=(const WatchThread&) = delete;

  void Stop() { watch_.Stop(); }
  void ClocksMoved() { watch_.ClocksMoved(); }
  // Whether Run has returned (or raised) within the bound.
  bool Ended(Clock::duration bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return ended_; });
  }
  // Whether a report for which done gives true has come within the bound.
  bool Reported(const std::function<bool(const TFigures&)>& done, Clock::duration bound = kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound,
                             [&] { return std::any_of(reports_.begin(), reports_.end(), done); });
  }
  // Whether a report after the first `from` for which done gives true has come within the
  // bound.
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
  std::string Raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  void Take(const TFigures& figures) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(figures);
    }
    changed_.notify_all();
    if (stopWhen_ && stopWhen_(figures)) watch_.Stop();
  }

  std::function<bool(const TFigures&)> stopWhen_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TFigures> reports_;
  std::string raised_;
  bool ended_ = false;
  TIdMailboxWatch watch_;
  std::thread thread_;
};

// Every mailbox stale, with an error that holds the text.
std::function<bool(const TFigures&)> StaleWith(const std::string& text) {
  return [text](const TFigures& figures) {
    return !figures.empty() &&
           std::all_of(figures.begin(), figures.end(), [&](const TIdMailboxFigures& f) {
             return !f.Fresh && ToUtf8(f.Error).find(text) != std::string::npos;
           });
  };
}

// A scripted server over implicit TLS with the test CA, playing the given connections, and the
// watch's settings toward it.
class ScriptedWatch : public ::testing::Test {
 protected:
  void Serve(std::vector<Play> plays) {
    conversations_ = std::make_unique<WatchConversations>(std::move(plays));
    server_ = std::make_unique<ScriptedServer>(ScriptedServer::Options{
        .Mode = ScriptedServer::Security::ImplicitTLS,
        .TLS = {ca_.Localhost()},
        .Handler = [this](ScriptedConn& conn) { conversations_->Serve(conn); }});
  }

  // Toward the scripted server (or the port given), with the test CA trusted, the user alice and
  // the secret; short polls and back-off, and the deadlines of the defaults.
  TIdMailboxWatchSettings Settings(const std::string& secret = kPassword, uint16_t port = 0) {
    TIdMailboxWatchSettings settings;
    settings.Host = u"127.0.0.1";
    settings.Port = port != 0 ? port : server_->Port();
    settings.Username = u"alice";
    settings.Secret = [secret] { return FromUtf8(secret); };
    settings.PollIntervalMs = 50;
    settings.MaxBackoffMs = 50;
    // The scripted server serves one connection after the other: every mailbox on one session
    // (a session per mailbox has its own tests, against a server of many connections).
    settings.MaxConnections = 1;
    settings.Transport = [this]() -> std::unique_ptr<TIdIOHandler> {
      auto tls = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
      tls->SSLOptions.RootCertFile = FromUtf8(ca_.CAFile());
      return tls;
    };
    return settings;
  }

  std::vector<std::string> Received() const { return server_->ReceivedLines(); }

  TestCA ca_;
  std::unique_ptr<WatchConversations> conversations_;
  std::unique_ptr<ScriptedServer> server_;
};

// --- No secret in what the watch reports or raises ---------------------------------------------

struct MaskCase {
  const char* name;
  std::vector<Play> plays;
  // The text the last report's Error (or what Run raised) holds, with the secret masked.
  std::string expected;
  // What must appear nowhere: the secret as the server echoed it.
  std::vector<std::string> forbidden;
  std::string secret = kPassword;
  std::vector<String> mailboxes{};
  bool xoauth2 = false;
  // Whether Run raises (a refusal no reconnect mends); otherwise the watch is stopped once the
  // stale report with the expected text has come.
  bool raises = false;
};

Play With(std::string capabilities, std::map<std::string, Answer> answers) {
  Play play;
  play.Capabilities = std::move(capabilities);
  play.Answers = std::move(answers);
  return play;
}

std::vector<MaskCase> MaskCases() {
  const std::vector<std::string> password{kPassword};
  Play byeGreeting;
  byeGreeting.Greeting = "* BYE too many connections for " + kPassword;
  return {
      {"RefusedSelect",
       {With("IMAP4rev1 IDLE",
             {{"SELECT", {"{tag} NO [NONEXISTENT] password " + kPassword + " here\r\n"}}})},
       "The server refused the mailbox INBOX: [NONEXISTENT] password *** here",
       password,
       kPassword,
       {},
       false,
       true},
      {"RefusedStatus",
       {With("IMAP4rev1 IDLE",
             {{"STATUS", {"{tag} NO no mailbox Work for " + kPassword + "\r\n"}}})},
       "The server refused the mailbox Work: no mailbox Work for ***",
       password,
       kPassword,
       {u"INBOX", u"Work"},
       false,
       true},
      {"RefusedNoop",
       {With("IMAP4rev1", {{"NOOP", {"{tag} NO noop refused for " + kPassword + "\r\n"}}})},
       "The server refused NOOP: noop refused for ***",
       password},
      {"RefusedIdle",
       {With("IMAP4rev1 IDLE", {{"IDLE", {"{tag} NO idle refused for " + kPassword + "\r\n"}},
                                {"NOOP", {"{tag} NO then noop for " + kPassword + "\r\n"}}})},
       "The server refused NOOP: then noop for ***",
       password},
      {"RefusedNotify",
       {With("IMAP4rev1 NOTIFY",
             {{"NOTIFY", {"{tag} NO [BADEVENT] not for " + kPassword + "\r\n"}},
              {"NOOP", {"{tag} NO not for \"" + kPassword + "\" either\r\n"}}})},
       "The server refused NOOP: not for \"***\" either",
       {kPassword, "\"" + kPassword + "\""}},
      {"ByeDuringCommand",
       {With("IMAP4rev1",
             {{"NOOP", {"* BYE closing for " + kPassword + "\r\n{tag} OK done\r\n"}}})},
       "The server ended the session: closing for ***",
       password},
      {"ByeDuringIdle",
       {With("IMAP4rev1 IDLE",
             {{"IDLE", {"+ idling\r\n* BYE shutting down, " + kPassword + "\r\n", After::Close}}})},
       "The server ended the session: shutting down, ***",
       password},
      {"ByeGreetingAtReconnect",
       {With("IMAP4rev1 IDLE", {{"IDLE", {"+ idling\r\n", After::Close}}}), byeGreeting},
       "The server did not greet with OK: too many connections for ***",
       password},
      {"ShortPassword",
       {With("IMAP4rev1",
             {{"SELECT", {"{tag} NO [NONEXISTENT] abc is no mailbox, nor xabcx\r\n"}}})},
       "The server refused the mailbox INBOX: [NONEXISTENT] *** is no mailbox, nor xabcx",
       {"] abc "},
       "abc",
       {},
       false,
       true},
      {"XOAuth2Token",
       {With("IMAP4rev1 SASL-IR AUTH=XOAUTH2 IDLE",
             {{"SELECT", {"{tag} NO token ya29.token-of-alice, sent as {auth}\r\n"}}})},
       "The server refused the mailbox INBOX: token ***, sent as ***",
       {"ya29.token-of-alice", "dXNlcj1hbGljZQ"},
       "ya29.token-of-alice",
       {},
       true,
       true},
  };
}

class WatchMasking : public ScriptedWatch, public ::testing::WithParamInterface<MaskCase> {};

// The figures' Error and what Run raises carry the server's words with the secret masked by the
// client's own rule: anywhere from six characters on, in its quoted form too, only as a whole
// token when shorter, and the token and initial response of XOAUTH2.
TEST_P(WatchMasking, NoSecretInTheReportsOrTheRaisedError) {
  const MaskCase& c = GetParam();
  SCOPED_TRACE(c.name);
  Serve(c.plays);
  TIdMailboxWatchSettings settings = Settings(c.secret);
  settings.Mailboxes = c.mailboxes;
  // Kept beside the watch: the client's SASL list does not own its mechanisms.
  TIdSASLXOAuth2 xoauth2;
  if (c.xoauth2) {
    settings.Configure = [&xoauth2, secret = c.secret](TIdIMAP4& imap) {
      xoauth2.Username = imap.Username;
      xoauth2.TokenSource = [secret] { return FromUtf8(secret); };
      imap.SASLMechanisms().Clear();
      imap.SASLMechanisms().Add(&xoauth2);
      imap.AuthType = iatSASL;
    };
  }
  WatchThread watch(std::move(settings), c.raises ? nullptr : StaleWith(c.expected));
  const bool ended = watch.Ended(kBound);
  const std::vector<TFigures> reports = watch.Reports();
  ASSERT_TRUE(ended) << "the watch did not end; last error: "
                     << (reports.empty() ? "" : ToUtf8(reports.back()[0].Error));
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(StaleWith(c.expected)(reports.back()))
      << "last error: " << ToUtf8(reports.back()[0].Error);
  if (c.raises) {
    EXPECT_NE(watch.Raised().find(c.expected), std::string::npos) << watch.Raised();
  } else {
    EXPECT_EQ(watch.Raised(), "");
  }
  for (const std::string& secret : c.forbidden) {
    EXPECT_EQ(watch.Raised().find(secret), std::string::npos) << watch.Raised();
    for (const TFigures& report : reports) {
      for (const TIdMailboxFigures& f : report) {
        EXPECT_EQ(ToUtf8(f.Error).find(secret), std::string::npos) << ToUtf8(f.Error);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EchoingServers, WatchMasking, ::testing::ValuesIn(MaskCases()));

// --- The back-off after sessions that end soon after the login ---------------------------------

// A server that lets every login succeed and drops the session once IDLE has begun: the back-off
// goes on growing (1 s, 2 s, 4 s with jitter: at most 4 logins in 5 s), where starting again after
// every fresh session gives a login about every second (5 or more).
TEST_F(ScriptedWatch, BackoffGrowsWhileSessionsEndSoonAfterTheLogin) {
  Serve({With("IMAP4rev1 IDLE", {{"IDLE", {"+ idling\r\n", After::Close}}})});
  TIdMailboxWatchSettings settings = Settings();
  settings.MaxBackoffMs = 60000;
  WatchThread watch(std::move(settings));
  std::this_thread::sleep_for(seconds(5));
  watch.Stop();
  ASSERT_TRUE(watch.Ended(kBound));
  const std::vector<std::string> lines = Received();
  const auto logins = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(" LOGIN ") != std::string::npos;
  });
  EXPECT_GE(logins, 2);
  EXPECT_LE(logins, 4);
}

// With StableSessionMs 0 every fresh session starts the back-off again from its first step, as
// a server that stays up does: the same server then gets a login about every second.
TEST_F(ScriptedWatch, BackoffStartsAgainAfterASessionThatStayedUp) {
  Serve({With("IMAP4rev1 IDLE", {{"IDLE", {"+ idling\r\n", After::Close}}})});
  TIdMailboxWatchSettings settings = Settings();
  settings.MaxBackoffMs = 60000;
  settings.StableSessionMs = 0;
  WatchThread watch(std::move(settings));
  std::this_thread::sleep_for(seconds(5));
  watch.Stop();
  ASSERT_TRUE(watch.Ended(kBound));
  const std::vector<std::string> lines = Received();
  const auto logins = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(" LOGIN ") != std::string::npos;
  });
  EXPECT_GE(logins, 4);
}

// --- A stop that ends every wait ---------------------------------------------------------------

struct StopCase {
  const char* name;
  Play play;
  // What the server has seen when the test stops the watch ("CONNECT" for the connection).
  std::string stopAfter;
  // Lines the watch still sent after the stop (each the command word of a line). After a read
  // that the stop ended the connection counts as unusable, as after any failed read: no LOGOUT.
  std::vector<std::string> sentAfterStop;
  bool rawTLS = false;  // the server never answers the TLS handshake
};

Play Silent(std::string command, std::string text = {}) {
  return With("IMAP4rev1 IDLE", {{std::move(command), {std::move(text), After::Silence}}});
}

std::vector<StopCase> StopCases() {
  Play noGreeting;
  noGreeting.Greeting.clear();
  return {
      {"NeverAnswersDone", Silent("DONE"), "IDLE", {"DONE"}},
      {"NeverAnswersLogout", Silent("LOGOUT"), "IDLE", {"DONE", "LOGOUT"}},
      {"NeverAnswersSelect", Silent("SELECT"), "SELECT", {}},
      {"NeverAnswersLogin", Silent("LOGIN"), "LOGIN", {}},
      {"NeverGreets", noGreeting, "CONNECT", {}},
      {"NeverFinishesTLS", noGreeting, "CONNECT", {}, true},
  };
}

bool HasCommand(const std::vector<std::string>& lines, const std::string& command) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line == command || line.find(" " + command) != std::string::npos;
  });
}

class WatchStop : public ScriptedWatch, public ::testing::WithParamInterface<StopCase> {};

// Stop from another thread ends Run within the bound whatever the server leaves unanswered, with
// the deadlines of the defaults (30 s for a connect and an answer, 10 minutes of IDLE); DONE and
// LOGOUT are still sent where the connection allows.
TEST_P(WatchStop, EndsRunWhateverTheServerLeavesUnanswered) {
  const StopCase& c = GetParam();
  SCOPED_TRACE(c.name);
  conversations_ = std::make_unique<WatchConversations>(std::vector<Play>{c.play});
  server_ = std::make_unique<ScriptedServer>(ScriptedServer::Options{
      .Mode = ScriptedServer::Security::ImplicitTLS,
      .TLS = {ca_.Localhost()},
      .Handler = [this](ScriptedConn& conn) { conversations_->Serve(conn); },
      .RawTLS = c.rawTLS,
      .IoTimeout = seconds(60)});
  TIdMailboxWatchSettings settings = Settings();
  settings.MaxBackoffMs = 60000;
  WatchThread watch(std::move(settings));
  ASSERT_TRUE(conversations_->WaitFor(c.stopAfter)) << "the server never saw " << c.stopAfter;
  // Into the wait: the command's answer, the greeting or the handshake is being waited for.
  std::this_thread::sleep_for(milliseconds(200));
  watch.Stop();
  EXPECT_TRUE(watch.Ended(kStopBound)) << "Run did not end after Stop";
  EXPECT_EQ(watch.Raised(), "");
  const std::vector<std::string> lines = Received();
  for (const std::string& command : c.sentAfterStop) {
    EXPECT_TRUE(HasCommand(lines, command)) << command << " was not sent";
  }
}

INSTANTIATE_TEST_SUITE_P(SilentServers, WatchStop, ::testing::ValuesIn(StopCases()));

TEST_F(ScriptedWatch, StopEndsAConnectInProgress) {
  FullListener listener;
  Serve({Play{}});
  TIdMailboxWatchSettings settings = Settings(kPassword, listener.Port());
  settings.MaxBackoffMs = 60000;
  WatchThread watch(std::move(settings));
  std::this_thread::sleep_for(milliseconds(300));
  watch.Stop();
  EXPECT_TRUE(watch.Ended(kStopBound)) << "Run did not end after Stop";
  EXPECT_EQ(watch.Raised(), "");
}

// A stop before Run: Run returns at once, without connecting.
TEST_F(ScriptedWatch, StopBeforeRunIsFinal) {
  Serve({Play{}});
  TIdMailboxWatch watch(Settings(), nullptr);
  watch.Stop();
  watch.Run();
  EXPECT_FALSE(conversations_->WaitFor("CONNECT", milliseconds(200)));
}

// --- Liveness: a silent server found out, a live one left alone ----------------------------------

// The lines received so far that are the command (as HasCommand reads them).
size_t CountCommand(const std::vector<std::string>& lines, const std::string& command) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l == command || l.find(" " + command) != std::string::npos;
  }));
}

// The liveness these cases run with: short, so that a probe is due every 1.3 s.
constexpr int32_t kLivenessMs = 2000;
// How long a case gives the stale report after the first fresh one: far beyond the liveness,
// far below the deadlines that ended such a wait before (30 s for an answer, 10 minutes of IDLE).
constexpr auto kStaleBound = seconds(15);

struct LivenessCase {
  const char* name;
  std::string capabilities;
  // The command the server leaves unanswered (the probe of this kind, or IDLE itself).
  std::string silentAt;
  // The command that proves the session alive while nothing happens.
  std::string probe;
};

const LivenessCase kLivenessCases[] = {
    {"IdleProbe", "IMAP4rev1 IDLE", "DONE", "DONE"},
    {"IdleStart", "IMAP4rev1 IDLE", "IDLE", "DONE"},
    {"NotifyWithoutIdle", "IMAP4rev1 NOTIFY", "NOOP", "NOOP"},
    {"Polling", "IMAP4rev1", "NOOP", "NOOP"},
};

class WatchLiveness : public ScriptedWatch, public ::testing::WithParamInterface<LivenessCase> {
 protected:
  // Polls and IDLE renewals far apart: only the liveness makes the watch ask the server.
  TIdMailboxWatchSettings LivenessSettings() {
    TIdMailboxWatchSettings settings = Settings();
    settings.LivenessMs = kLivenessMs;
    settings.PollIntervalMs = 600000;
    return settings;
  }
};

bool AnyFresh(const TFigures& figures) {
  return !figures.empty() && figures[0].Fresh;
}

// A server that falls silent while the watch waits (never answering the probe, or never
// beginning IDLE): the figures turn stale with the read's time-out, then a new session that
// the server answers makes them fresh again.
TEST_P(WatchLiveness, SilentServerIsStaleWithinTheLiveness) {
  const LivenessCase& c = GetParam();
  Serve({With(c.capabilities, {{c.silentAt, {"", After::Silence}}}), With(c.capabilities, {})});
  WatchThread watch(LivenessSettings());
  ASSERT_TRUE(watch.Reported(AnyFresh)) << "no fresh figures";
  EXPECT_TRUE(watch.Reported(StaleWith("Read timed out."), kStaleBound))
      << "the silent session was not reported stale";
  const std::vector<TFigures> reports = watch.Reports();
  const auto staleAt = std::find_if(reports.begin(), reports.end(), StaleWith("Read timed out."));
  ASSERT_NE(staleAt, reports.end());
  EXPECT_TRUE(watch.ReportedAfter(static_cast<size_t>(staleAt - reports.begin()), AnyFresh))
      << "no fresh figures after the reconnect";
  EXPECT_EQ(CountCommand(Received(), "LOGIN"), 2u);
}

// A server that answers: the watch probes again and again on the one session, every report
// fresh.
TEST_P(WatchLiveness, AnsweringServerStaysFreshAcrossProbes) {
  const LivenessCase& c = GetParam();
  Serve({With(c.capabilities, {})});
  WatchThread watch(LivenessSettings());
  ASSERT_TRUE(watch.Reported(AnyFresh)) << "no fresh figures";
  const auto until = Clock::now() + kBound;
  while (CountCommand(Received(), c.probe) < 3 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_GE(CountCommand(Received(), c.probe), 3u) << "fewer than three probes";
  watch.Stop();
  ASSERT_TRUE(watch.Ended(kStopBound));
  for (const TFigures& report : watch.Reports()) {
    EXPECT_TRUE(AnyFresh(report)) << ToUtf8(report[0].Error);
  }
  EXPECT_EQ(CountCommand(Received(), "LOGIN"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatchLiveness, ::testing::ValuesIn(kLivenessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A suspend or a wall clock that jumps: the session is not trusted
// -----------------------------

// The machine's clocks, with the boot-time and the wall clock moved ahead (or back) by the test;
// each reading counted.
class MovedClocks {
 public:
  TIdWatchClockReadings Read() const {
    ++reads_;
    TIdWatchClockReadings now = MachineClockReadings();
    now.Boot += milliseconds(boot_.load());
    now.Wall += milliseconds(wall_.load());
    return now;
  }
  void Move(milliseconds boot, milliseconds wall) {
    boot_ += boot.count();
    wall_ += wall.count();
  }
  // How often the watch has read the clocks: once at the start of a session and whenever one
  // of its waits ends or wakes.
  size_t Reads() const { return reads_.load(); }

 private:
  std::atomic<int64_t> boot_{0};
  std::atomic<int64_t> wall_{0};
  mutable std::atomic<size_t> reads_{0};
};

struct ClockCase {
  const char* name;
  milliseconds boot;  // how far the boot-time clock moves ahead of the monotonic one
  milliseconds wall;  // how far the wall clock moves beside the monotonic one
  // The text of the stale figures; empty: the session goes on.
  std::string stale;
};

const ClockCase kClockCases[] = {
    {"Suspended", seconds(120), seconds(120), "The machine was suspended for 120 s"},
    {"WallClockSetAhead", milliseconds(0), seconds(3600), "The wall clock jumped by 3600 s"},
    {"WallClockSetBack", milliseconds(0), seconds(-3600), "The wall clock jumped by -3600 s"},
    {"SmallSteps", milliseconds(300), seconds(10), ""},
};

class WatchClocks : public ScriptedWatch, public ::testing::WithParamInterface<ClockCase> {};

// While the watch idles the clocks move: a suspend or a wall clock set far ends the session at
// once (stale with its reason, then a new login and fresh figures); small steps do not, and the
// session goes on through several IDLE renewals.
TEST_P(WatchClocks, JumpEndsTheSession) {
  const ClockCase& c = GetParam();
  Serve({With("IMAP4rev1 IDLE", {})});
  MovedClocks clocks;
  TIdMailboxWatchSettings settings = Settings();
  settings.IdleRenewalMs = 200;
  settings.Clocks = [&clocks] { return clocks.Read(); };
  WatchThread watch(std::move(settings));
  ASSERT_TRUE(watch.Reported(AnyFresh)) << "no fresh figures";
  ASSERT_TRUE(conversations_->WaitFor("IDLE"));
  const size_t idlesBefore = CountCommand(Received(), "IDLE");
  clocks.Move(c.boot, c.wall);
  if (c.stale.empty()) {
    const auto until = Clock::now() + kBound;
    while (CountCommand(Received(), "IDLE") < idlesBefore + 3 && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_GE(CountCommand(Received(), "IDLE"), idlesBefore + 3);
    for (const TFigures& report : watch.Reports()) EXPECT_TRUE(AnyFresh(report));
    EXPECT_EQ(CountCommand(Received(), "LOGIN"), 1u);
    return;
  }
  ASSERT_TRUE(watch.Reported(StaleWith(c.stale))) << "not stale with: " << c.stale;
  const std::vector<TFigures> reports = watch.Reports();
  const auto stale = static_cast<size_t>(
      std::find_if(reports.begin(), reports.end(), StaleWith(c.stale)) - reports.begin());
  const auto until = Clock::now() + kBound;
  while (CountCommand(Received(), "LOGIN") < 2 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(CountCommand(Received(), "LOGIN"), 2u);
  EXPECT_TRUE(watch.ReportedAfter(stale, AnyFresh)) << "no fresh figures after the new login";
}

INSTANTIATE_TEST_SUITE_P(Moves, WatchClocks, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Nothing happens: the watch sleeps until its stop, its clocks or the server wake it ---------

struct QuietCase {
  const char* name;
  std::string capabilities;
  // The last command of the session before it waits.
  std::string waitsAfter;
  // What the stop still sends.
  std::vector<std::string> goodbye;
};

const QuietCase kQuietCases[] = {
    {"Idle", "IMAP4rev1 IDLE", "IDLE", {"DONE", "LOGOUT"}},
    {"NotifyWithoutIdle", "IMAP4rev1 NOTIFY", "NOTIFY", {"LOGOUT"}},
    {"Polling", "IMAP4rev1", "SEARCH", {"LOGOUT"}},
};

class WatchQuiet : public ScriptedWatch, public ::testing::WithParamInterface<QuietCase> {
 protected:
  // No probe, renewal or poll due for ten minutes: every wait of the session is a long one.
  TIdMailboxWatchSettings QuietSettings(MovedClocks& clocks) {
    TIdMailboxWatchSettings settings = Settings();
    settings.LivenessMs = 600000;
    settings.IdleRenewalMs = 600000;
    settings.PollIntervalMs = 600000;
    settings.Clocks = [&clocks] { return clocks.Read(); };
    return settings;
  }
  // Fresh figures, then the session waiting.
  void UntilWaiting(WatchThread& watch) {
    ASSERT_TRUE(watch.Reported(AnyFresh)) << "no fresh figures";
    ASSERT_TRUE(conversations_->WaitFor(GetParam().waitsAfter));
    std::this_thread::sleep_for(milliseconds(300));
  }
};

// While nothing happens the watch reads its clocks no more (it looked ten times a second), and
// the stop still ends its long wait at once, with its goodbye.
TEST_P(WatchQuiet, LooksAtNothingUntilTheStopEndsItWithItsGoodbye) {
  const QuietCase& c = GetParam();
  Serve({With(c.capabilities, {})});
  MovedClocks clocks;
  WatchThread watch(QuietSettings(clocks));
  UntilWaiting(watch);
  const size_t before = clocks.Reads();
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_LE(clocks.Reads() - before, 1u) << "the watch looked at its clocks while idle";
  watch.Stop();
  ASSERT_TRUE(watch.Ended(kStopBound)) << "Run did not end after Stop";
  EXPECT_EQ(watch.Raised(), "");
  for (const std::string& command : c.goodbye) {
    EXPECT_TRUE(HasCommand(Received(), command)) << command << " was not sent";
  }
}

// ClocksMoved wakes the long wait to read the clocks: after small steps the session goes on;
// after a suspend it ends at once (stale with its reason) and a new session is fresh.
TEST_P(WatchQuiet, AWakeForTheClocksEndsTheSessionAtOnceAfterASuspend) {
  const QuietCase& c = GetParam();
  Serve({With(c.capabilities, {})});
  MovedClocks clocks;
  WatchThread watch(QuietSettings(clocks));
  UntilWaiting(watch);
  size_t before = clocks.Reads();
  clocks.Move(milliseconds(300), seconds(10));
  watch.ClocksMoved();
  const auto until = Clock::now() + kBound;
  while (clocks.Reads() == before && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GT(clocks.Reads(), before) << "the wake did not reach the wait";
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(CountCommand(Received(), "LOGIN"), 1u) << "small steps ended the session";
  const std::string suspended = "The machine was suspended for 120 s";
  clocks.Move(seconds(120), seconds(120));
  watch.ClocksMoved();
  ASSERT_TRUE(watch.Reported(StaleWith(suspended))) << "not stale with: " << suspended;
  const std::vector<TFigures> reports = watch.Reports();
  const auto stale = static_cast<size_t>(
      std::find_if(reports.begin(), reports.end(), StaleWith(suspended)) - reports.begin());
  EXPECT_TRUE(watch.ReportedAfter(stale, AnyFresh)) << "no fresh figures after the new login";
  EXPECT_EQ(CountCommand(Received(), "LOGIN"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatchQuiet, ::testing::ValuesIn(kQuietCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
