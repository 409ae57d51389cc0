#include "Watch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IdVersion.h"
#include "Notify.h"
#include "Output.h"
#include "Secret.h"
#include "Session.h"
#include "platform/net/IdStopSignal.h"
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

// Nothing to do: the write that raised it fails with EPIPE, and that failure ends the watch.
extern "C" void OnBrokenPipe(int) {}

// While this lives: SIGINT, SIGTERM and SIGHUP (a terminal closed) stop the watch, and SIGPIPE
// does not end the process before the watch has logged out. SIGHUP and SIGPIPE stay ignored when
// they were ignored from the start (nohup ignores SIGHUP; a bar may ignore SIGPIPE), and a
// password command then inherits that as before; the tool's own handlers are not inherited.
// The handlers before it come back after.
class StopOnSignals {
 public:
  StopOnSignals() {
    Catch(SIGINT, OnStopSignal, savedInt_, false);
    Catch(SIGTERM, OnStopSignal, savedTerm_, false);
    Catch(SIGHUP, OnStopSignal, savedHup_, true);
    Catch(SIGPIPE, OnBrokenPipe, savedPipe_, true);
  }
  ~StopOnSignals() {
    runningWatch.store(nullptr);
    sigaction(SIGINT, &savedInt_, nullptr);
    sigaction(SIGTERM, &savedTerm_, nullptr);
    sigaction(SIGHUP, &savedHup_, nullptr);
    sigaction(SIGPIPE, &savedPipe_, nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  void Attach(TIdMailboxWatch& watch) {
    runningWatch.store(&watch);
    // A signal that came before the watch existed.
    if (stopRequested.load()) watch.Stop();
  }
  // Before the watch goes: no signal reaches it after this.
  void Detach() { runningWatch.store(nullptr); }

 private:
  static void Catch(int signal, void (*handler)(int), struct sigaction& saved, bool keepIgnored) {
    sigaction(signal, nullptr, &saved);
    if (keepIgnored && saved.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }

  struct sigaction savedInt_ {};
  struct sigaction savedTerm_ {};
  struct sigaction savedHup_ {};
  struct sigaction savedPipe_ {};
};

// The watch, reachable by the signals for as long as this lives.
class AttachedWatch {
 public:
  AttachedWatch(StopOnSignals& signals, TIdMailboxWatch& watch) : signals_(signals) {
    signals_.Attach(watch);
  }
  ~AttachedWatch() { signals_.Detach(); }
  AttachedWatch(const AttachedWatch&) = delete;
  AttachedWatch& operator=(const AttachedWatch&) = delete;

 private:
  StopOnSignals& signals_;
};

// Whether standard output has gone: a pipe whose reader closed (POLLERR), a terminal or socket
// hung up (POLLHUP), or no descriptor at all (POLLNVAL). A file or /dev/null never reports so.
// Waits up to timeoutMs (-1: until wake is given).
bool OutputGone(int timeoutMs, const TIdStopSignal* wake) {
  return PollSocket(STDOUT_FILENO, 0, timeoutMs, wake) == 1;
}

// Every signal blocked on this thread while this lives, so that a thread started meanwhile
// never runs a signal handler.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

// Stops the watch once its standard output has gone, though it has nothing to write: a status
// bar that ends closes the pipe it read, and the watch must not stay behind it with its
// connection open. A thread of its own waits for that (a wait that costs no wake-ups) until
// this goes.
class OutputWatcher {
 public:
  OutputWatcher() {
    SignalsBlocked blocked;
    thread_ = std::thread([this] { WaitForTheEnd(); });
  }
  ~OutputWatcher() {
    done_.Stop();
    thread_.join();
  }
  OutputWatcher(const OutputWatcher&) = delete;
  OutputWatcher& operator=(const OutputWatcher&) = delete;

  // Whether standard output went before anything else stopped the watch.
  bool Gone() const { return gone_.load(); }

 private:
  void WaitForTheEnd() {
    if (!OutputGone(-1, &done_) || stopRequested.load()) return;
    gone_.store(true);
    RequestStop();
  }

  TIdStopSignal done_{0};
  std::atomic<bool> gone_{false};
  std::thread thread_;
};

// Standard output could not take a line (its reader closed the pipe, a full disk): the figures
// can reach no one, so the watch ends.
class OutputFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string OutputClosedMessage() {
  return "inbox-count: standard output was closed; the watch has ended.\n";
}

// A reason for stale figures is one line, on the bar and on standard error alike: a bar has room
// for no more, and the transport's texts put the system's reason on a line of its own.
std::string ReasonText(const std::string& text) {
  return OneLine(text);
}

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
          ForStandardError(f.Error.empty() ? "not connected yet" : ReasonText(ToUtf8(f.Error)));
      mine.error = ServerName(options) + ": " + error.substr(0, error.size() - 1);
    }
    result.push_back(std::move(mine));
  }
  return result;
}

// Writes each report, and each new reason for stale figures once to standard error.
class Reporter {
 public:
  explicit Reporter(const Options& options)
      : options_(options), writer_(options, stdout), newest_(options.mailboxes.size()) {}

  void operator()(const std::vector<TIdMailboxFigures>& reported) {
    last_ = reported;
    const std::vector<Figures> figures = WithNewest(FromWatch(reported, options_));
    for (size_t i = 0; i < figures.size(); ++i) {
      const Figures& f = figures[i];
      // A mailbox whose own session has not been tried yet (its connection is still being made
      // beside the others) has nothing gone wrong to tell.
      const bool failed = i < reported.size() && !reported[i].Error.empty();
      if (f.stale && failed && f.error != lastError_) {
        std::cerr << f.error << '\n' << std::flush;
        lastError_ = f.error;
      }
    }
    WriteOut(figures);
    bool fresh = !figures.empty();
    for (const Figures& f : figures) fresh = fresh && !f.stale;
    if (fresh) lastError_.clear();
  }

  // The newest unseen messages of one mailbox changed: Waybar's tooltip is written again.
  void NewMail(const TIdNewMailChange& change) {
    for (size_t i = 0; i < newest_.size(); ++i) {
      if (FromUtf8(options_.mailboxes[i]) != change.Mailbox) continue;
      std::vector<NewestMessage> newest;
      for (const TIdNewMessage& m : change.NewestUnseen) {
        newest.push_back({ToUtf8(m.From), ToUtf8(m.Subject)});
      }
      if (newest == newest_[i]) return;
      newest_[i] = std::move(newest);
      if (!last_.empty()) WriteOut(WithNewest(FromWatch(last_, options_)));
      return;
    }
  }

  // The last reason for stale figures written to standard error; empty once fresh again.
  const std::string& LastError() const { return lastError_; }
  // Why a line could not be written to standard output; empty while every line could.
  const std::string& OutputFailure() const { return outputFailure_; }

 private:
  // Raises OutputFailed when standard output did not take the lines; the watch then logs out.
  void WriteOut(const std::vector<Figures>& figures) {
    errno = 0;
    writer_.Write(figures);
    if (!std::ferror(stdout)) return;
    const int error = errno;
    outputFailure_ = "inbox-count: cannot write to standard output (" +
                     std::string(std::strerror(error != 0 ? error : EIO)) +
                     "); the watch has ended.\n";
    throw OutputFailed(outputFailure_);
  }

  // Only Waybar's tooltip shows the newest messages, unless the user asked for the counts alone.
  std::vector<Figures> WithNewest(std::vector<Figures> figures) const {
    if (!options_.tooltipMessages) return figures;
    for (size_t i = 0; i < figures.size() && i < newest_.size(); ++i) {
      figures[i].newest = newest_[i];
    }
    return figures;
  }

  const Options& options_;
  FiguresWriter writer_;
  // The figures reported last, and the newest unseen messages of each mailbox.
  std::vector<TIdMailboxFigures> last_;
  std::vector<std::vector<NewestMessage>> newest_;
  std::string lastError_;
  std::string outputFailure_;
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
    // Before the watch makes a descriptor of its own, which would take the place of a closed one.
    if (OutputGone(0, nullptr)) {
      std::cerr << OutputClosedMessage();
      return ExitOther;
    }
    if (options_.notify) notices_ = std::make_unique<DesktopNotices>(options_);
    TIdMailboxWatch watch(
        Settings(), [this](const std::vector<TIdMailboxFigures>& figures) { reporter_(figures); });
    AttachedWatch attached(signals, watch);
    OutputWatcher output;
    try {
      watch.Run();
    } catch (const OutputFailed&) {
      // Told below.
    } catch (const std::exception& error) {
      // The watch reports the figures stale with this error before it raises it.
      const std::string text =
          ServerName(options_) + ": " + ForStandardError(ReasonText(ErrorText(error)));
      if (text != reporter_.LastError() + '\n') std::cerr << text;
      return ExitStatusForWatch(error);
    }
    if (!reporter_.OutputFailure().empty()) {
      std::cerr << reporter_.OutputFailure();
      return ExitOther;
    }
    if (output.Gone()) {
      std::cerr << OutputClosedMessage();
      return ExitOther;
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
    settings.MaxConnections = options_.connections;
    settings.ConnectTimeoutMs = options_.timeoutSeconds * 1000;
    settings.Secret = [this] { return Secret(); };
    settings.Configure = [this](TIdIMAP4& imap) { Configure(imap); };
    if (FollowsNewMail(options_)) {
      settings.NewMail = [this](const TIdNewMailChange& change) {
        reporter_.NewMail(change);
        if (notices_) notices_->Take(change);
      };
    }
    return settings;
  }

  // A password command that fails (a keyring still locked at login) ends this attempt as a lost
  // connection does: the figures are stale with its failure as the reason, and the watch tries
  // again after its back-off. A stop while it runs (Ctrl-C reaches the command too) ends it as
  // well, and the watch then ends cleanly.
  String Secret() { return FromUtf8(secrets_.Next()); }

  void Configure(TIdIMAP4& imap) {
    ConfigurePace(imap);
    imap.ClientName = u"inbox-count";
    imap.ClientVersion = FromAscii(INBOXCOUNTER_VERSION);
    ConfigureSignIn(imap, signIn_, options_, imap.Password);
  }

  const Options& options_;
  SecretSource secrets_;
  Reporter reporter_;
  std::unique_ptr<DesktopNotices> notices_;
  SignIn signIn_;
};

}  // namespace

int WatchUntilStopped(const Options& options) {
  StopOnSignals signals;
  WatchRun run(options);
  return run.Run(signals);
}

}  // namespace inboxcount
