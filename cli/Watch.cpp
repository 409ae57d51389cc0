#include "Watch.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "IdVersion.h"
#include "Output.h"
#include "Secret.h"
#include "Session.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;

namespace inboxcount {

namespace {

// What the signal handler reaches: the stop flag and the watch that runs.
std::atomic<bool> stopRequested{false};
std::atomic<TIdMailboxWatch*> runningWatch{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<TIdMailboxWatch*>::is_always_lock_free);

// Async-signal-safe: lock-free atomics and Stop(), which stores one.
void RequestStop() noexcept {
  stopRequested.store(true);
  if (TIdMailboxWatch* watch = runningWatch.load()) watch->Stop();
}

extern "C" void OnStopSignal(int) {
  RequestStop();
}

// SIGINT and SIGTERM stop the watch while this lives; the handlers before it come back after.
class StopOnSignals {
 public:
  StopOnSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &savedInt_);
    sigaction(SIGTERM, &action, &savedTerm_);
  }
  ~StopOnSignals() {
    runningWatch.store(nullptr);
    sigaction(SIGINT, &savedInt_, nullptr);
    sigaction(SIGTERM, &savedTerm_, nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  void Attach(TIdMailboxWatch& watch) {
    runningWatch.store(&watch);
    // A signal that came before the watch existed.
    if (stopRequested.load()) watch.Stop();
  }

 private:
  struct sigaction savedInt_ {};
  struct sigaction savedTerm_ {};
};

// The watch's figures in the tool's terms: the names as given, the error naming the server. The
// error's server words come masked from the watch, as what it raises does.
std::vector<Figures> FromWatch(const std::vector<TIdMailboxFigures>& figures,
                               const Options& options) {
  std::vector<Figures> result;
  for (size_t i = 0; i < figures.size(); ++i) {
    const TIdMailboxFigures& f = figures[i];
    Figures mine;
    mine.mailbox = i < options.mailboxes.size() ? options.mailboxes[i] : ToUtf8(f.Mailbox);
    mine.messages = f.Messages;
    mine.unseen = f.Unseen;
    mine.stale = !f.Fresh;
    if (mine.stale) {
      const std::string error =
          ForStandardError(f.Error.empty() ? "not connected yet" : ToUtf8(f.Error));
      mine.error = ServerName(options) + ": " + error.substr(0, error.size() - 1);
    }
    result.push_back(std::move(mine));
  }
  return result;
}

// Writes each report, and each new reason for stale figures once to standard error.
class Reporter {
 public:
  explicit Reporter(const Options& options) : options_(options), writer_(options, stdout) {}

  void operator()(const std::vector<TIdMailboxFigures>& reported) {
    const std::vector<Figures> figures = FromWatch(reported, options_);
    for (const Figures& f : figures) {
      if (f.stale && !f.error.empty() && f.error != lastError_) {
        std::cerr << f.error << '\n' << std::flush;
        lastError_ = f.error;
      }
    }
    writer_.Write(figures);
    bool fresh = !figures.empty();
    for (const Figures& f : figures) fresh = fresh && !f.stale;
    if (fresh) {
      lastError_.clear();
      everFresh_ = true;
    }
  }

  bool EverFresh() const { return everFresh_; }
  // The last reason for stale figures written to standard error; empty once fresh again.
  const std::string& LastError() const { return lastError_; }

 private:
  const Options& options_;
  FiguresWriter writer_;
  std::string lastError_;
  bool everFresh_ = false;
};

// The exit status for what the watch raised: no reconnect mends it. A refused mailbox has an
// exception of its own; any other reply error is the refused login.
int ExitStatusForWatch(const std::exception& error) {
  const bool mailbox = dynamic_cast<const EIdWatchMailboxRefused*>(&error) != nullptr;
  return ExitStatusFor(error, mailbox ? Step::Mailbox : Step::Login);
}

// One watch from the first login to the exit status: the settings' callbacks and what they
// leave behind.
class WatchRun {
 public:
  explicit WatchRun(const Options& options)
      : options_(options), secrets_(options, stopRequested), reporter_(options) {}

  int Run(StopOnSignals& signals) {
    try {
      secrets_.Prepare();
    } catch (const SecretError& error) {
      std::cerr << ForStandardError(error.what());
      return ExitArguments;
    }
    TIdMailboxWatch watch(
        Settings(), [this](const std::vector<TIdMailboxFigures>& figures) { reporter_(figures); });
    signals.Attach(watch);
    try {
      watch.Run();
    } catch (const std::exception& error) {
      // The watch reports the figures stale with this error before it raises it.
      const std::string text = ServerName(options_) + ": " + ForStandardError(ErrorText(error));
      if (text != reporter_.LastError() + '\n') std::cerr << text;
      return ExitStatusForWatch(error);
    }
    if (!secretFailure_.empty()) {
      std::cerr << ForStandardError(secretFailure_);
      return ExitArguments;
    }
    return ExitOk;
  }

 private:
  TIdMailboxWatchSettings Settings() {
    TIdMailboxWatchSettings settings;
    settings.Host = FromUtf8(options_.host);
    settings.Port = options_.port;
    settings.Username = FromUtf8(options_.user);
    for (const std::string& mailbox : options_.mailboxes) {
      settings.Mailboxes.push_back(FromUtf8(mailbox));
    }
    settings.PollIntervalMs = options_.intervalSeconds * 1000;
    settings.LivenessMs = options_.livenessSeconds * 1000;
    settings.ConnectTimeoutMs = options_.timeoutSeconds * 1000;
    settings.Secret = [this] { return Secret(); };
    settings.Configure = [this](TIdIMAP4& imap) { Configure(imap); };
    return settings;
  }

  // A password command that fails before the first fresh figures ends the watch: it is more
  // likely wrong than a keyring that is locked for a moment. Later it is a lost connection.
  String Secret() {
    try {
      return FromUtf8(secrets_.Next());
    } catch (const SecretError& error) {
      // Stopped while it ran (Ctrl-C reaches the command too): not a failure of the command.
      if (!reporter_.EverFresh() && !stopRequested.load()) {
        secretFailure_ = error.what();
        RequestStop();
      }
      throw;
    }
  }

  void Configure(TIdIMAP4& imap) {
    ConfigurePace(imap);
    imap.ClientName = u"inbox-count";
    imap.ClientVersion = FromAscii(INBOXCOUNTER_VERSION);
    ConfigureSignIn(imap, signIn_, options_, imap.Password);
  }

  const Options& options_;
  SecretSource secrets_;
  Reporter reporter_;
  SignIn signIn_;
  std::string secretFailure_;
};

}  // namespace

int WatchUntilStopped(const Options& options) {
  StopOnSignals signals;
  WatchRun run(options);
  return run.Run(signals);
}

}  // namespace inboxcount
