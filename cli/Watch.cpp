#include "Watch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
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

// What the signal handler reaches: the stop flag and the watches that run, one per account;
// and how many stops are reaching them now, so that a watch is not destroyed under one.
std::atomic<bool> stopRequested{false};
std::atomic<TIdMailboxWatch*> runningWatches[MaxAccounts]{};
std::atomic<int> stopsUnderWay{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<TIdMailboxWatch*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: lock-free atomics and Stop(), which stores one and writes to an eventfd.
void RequestStop() noexcept {
  stopsUnderWay.fetch_add(1);
  stopRequested.store(true);
  for (std::atomic<TIdMailboxWatch*>& running : runningWatches) {
    if (TIdMailboxWatch* watch = running.load()) watch->Stop();
  }
  stopsUnderWay.fetch_sub(1);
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
    for (std::atomic<TIdMailboxWatch*>& running : runningWatches) running.store(nullptr);
    sigaction(SIGINT, &savedInt_, nullptr);
    sigaction(SIGTERM, &savedTerm_, nullptr);
    sigaction(SIGHUP, &savedHup_, nullptr);
    sigaction(SIGPIPE, &savedPipe_, nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // Takes a free place; there is one for each account.
  void Attach(TIdMailboxWatch& watch) {
    for (std::atomic<TIdMailboxWatch*>& running : runningWatches) {
      TIdMailboxWatch* none = nullptr;
      if (running.compare_exchange_strong(none, &watch)) break;
    }
    // A signal that came before the watch existed.
    if (stopRequested.load()) watch.Stop();
  }
  // Before the watch goes: no stop reaches it after this. A stop that took it from its place
  // before (the output's watcher, another account's thread) is waited for. Signal handlers run
  // on the main thread alone (every other thread blocks signals), and one that interrupts this
  // wait ends before the wait goes on.
  void Detach(TIdMailboxWatch& watch) {
    for (std::atomic<TIdMailboxWatch*>& running : runningWatches) {
      TIdMailboxWatch* mine = &watch;
      if (running.compare_exchange_strong(mine, nullptr)) break;
    }
    while (stopsUnderWay.load() != 0) std::this_thread::yield();
  }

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
  AttachedWatch(StopOnSignals& signals, TIdMailboxWatch& watch) : signals_(signals), watch_(watch) {
    signals_.Attach(watch);
  }
  ~AttachedWatch() { signals_.Detach(watch_); }
  AttachedWatch(const AttachedWatch&) = delete;
  AttachedWatch& operator=(const AttachedWatch&) = delete;

 private:
  StopOnSignals& signals_;
  TIdMailboxWatch& watch_;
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
                               const Options& options, const std::string& account) {
  std::vector<Figures> result;
  for (size_t i = 0; i < figures.size(); ++i) {
    const TIdMailboxFigures& f = figures[i];
    Figures mine;
    mine.account = account;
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

// The one standard output of every account's watch: a report puts the account's figures in its
// place and writes what changed of them all, one report at a time. Raises OutputFailed when
// standard output did not take the lines; the watch then logs out.
class SharedOutput {
 public:
  SharedOutput(const Options& options, std::vector<std::vector<Figures>> places)
      : writer_(options, stdout), places_(std::move(places)) {}

  void Write(size_t place, std::vector<Figures> figures) {
    const std::lock_guard<std::mutex> lock(mutex_);
    places_[place] = std::move(figures);
    std::vector<Figures> all;
    for (const std::vector<Figures>& mine : places_)
      all.insert(all.end(), mine.begin(), mine.end());
    errno = 0;
    writer_.Write(all);
    if (!std::ferror(stdout)) return;
    const int error = errno;
    failure_ = "inbox-count: cannot write to standard output (" +
               std::string(std::strerror(error != 0 ? error : EIO)) + "); the watch has ended.\n";
    throw OutputFailed(failure_);
  }

  // Why a line could not be written to standard output; empty while every line could.
  std::string Failure() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }

 private:
  std::mutex mutex_;
  FiguresWriter writer_;
  std::vector<std::vector<Figures>> places_;
  std::string failure_;
};

// Writes each report of one account's watch, and each new reason for stale figures once to
// standard error.
class Reporter {
 public:
  Reporter(const Options& options, std::string account, SharedOutput& output, size_t place)
      : options_(options),
        account_(std::move(account)),
        output_(output),
        place_(place),
        newest_(options.mailboxes.size()) {}

  void operator()(const std::vector<TIdMailboxFigures>& reported) {
    last_ = reported;
    const std::vector<Figures> figures = WithNewest(FromWatch(reported, options_, account_));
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
      if (!last_.empty()) WriteOut(WithNewest(FromWatch(last_, options_, account_)));
      return;
    }
  }

  // The last reason for stale figures written to standard error; empty once fresh again.
  const std::string& LastError() const { return lastError_; }

 private:
  void WriteOut(std::vector<Figures> figures) { output_.Write(place_, std::move(figures)); }

  // Only Waybar's tooltip shows the newest messages, unless the user asked for the counts alone.
  std::vector<Figures> WithNewest(std::vector<Figures> figures) const {
    if (!options_.tooltipMessages) return figures;
    for (size_t i = 0; i < figures.size() && i < newest_.size(); ++i) {
      figures[i].newest = newest_[i];
    }
    return figures;
  }

  const Options& options_;
  const std::string account_;
  SharedOutput& output_;
  const size_t place_;
  // The figures reported last, and the newest unseen messages of each mailbox.
  std::vector<TIdMailboxFigures> last_;
  std::vector<std::vector<NewestMessage>> newest_;
  std::string lastError_;
};

// The exit status for what the watch raised: no reconnect mends it. A refused mailbox has an
// exception of its own; any other reply error is the refused login.
int ExitStatusForWatch(const std::exception& error) {
  const bool mailbox = dynamic_cast<const EIdWatchMailboxRefused*>(&error) != nullptr;
  return ExitStatusFor(error, mailbox ? Step::Mailbox : Step::Login);
}

// One account's watch from the first login to the exit status: the settings' callbacks and
// what they leave behind.
class WatchRun {
 public:
  WatchRun(const Options& options, std::string account, SharedOutput& output, size_t place)
      : options_(options),
        account_(std::move(account)),
        secrets_(options, stopRequested),
        reporter_(options, account_, output, place) {}

  // Before anything connects: the secret from standard input, if it is read there. Gives 0, or
  // the exit status when there is none.
  int Prepare() {
    try {
      secrets_.Prepare();
    } catch (const SecretError& error) {
      std::cerr << ForStandardError(error.what());
      return ExitArguments;
    }
    return ExitOk;
  }

  // The notifications of this account's new messages, if it has them.
  void Notify(DesktopNotices* notices) { notices_ = notices; }

  // Watches until stopped; gives 0 (also when standard output failed: every watch is then
  // stopped), or the exit status for what the watch raised.
  int Run(StopOnSignals& signals) {
    TIdMailboxWatch watch(
        Settings(), [this](const std::vector<TIdMailboxFigures>& figures) { reporter_(figures); });
    AttachedWatch attached(signals, watch);
    try {
      watch.Run();
    } catch (const OutputFailed&) {
      // Told by the caller, once for every account.
      RequestStop();
    } catch (const std::exception& error) {
      // The watch reports the figures stale with this error before it raises it.
      const std::string text =
          ServerName(options_) + ": " + ForStandardError(ReasonText(ErrorText(error)));
      if (text != reporter_.LastError() + '\n') std::cerr << text;
      return ExitStatusForWatch(error);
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
        if (notices_ != nullptr) notices_->Take(change, account_);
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
  const std::string account_;
  SecretSource secrets_;
  Reporter reporter_;
  DesktopNotices* notices_ = nullptr;
  SignIn signIn_;
};

// The exit status once every watch has ended: standard output's failure or end first (the
// figures reached no one), then the first account's failure.
int ExitStatusAtTheEnd(const std::vector<int>& statuses, SharedOutput& output,
                       const OutputWatcher& watcher) {
  const std::string failure = output.Failure();
  if (!failure.empty()) {
    std::cerr << failure;
    return ExitOther;
  }
  for (const int status : statuses) {
    if (status != ExitOk) return status;
  }
  if (watcher.Gone()) {
    std::cerr << OutputClosedMessage();
    return ExitOther;
  }
  return ExitOk;
}

// Before the watch makes a descriptor of its own, which would take the place of a closed one.
bool OutputClosedAtTheStart() {
  if (!OutputGone(0, nullptr)) return false;
  std::cerr << OutputClosedMessage();
  return true;
}

// Until an account has reported: its mailboxes not known yet, so the lines keep their places.
std::vector<Figures> NotConnectedYet(const Account& account) {
  std::vector<Figures> figures;
  for (const std::string& mailbox : account.options.mailboxes) {
    Figures f;
    f.account = account.name;
    f.mailbox = mailbox;
    f.stale = true;
    f.error = ServerName(account.options) + ": not connected yet";
    figures.push_back(std::move(f));
  }
  return figures;
}

// Each account's watch on a thread of its own; this thread takes the signals meanwhile.
std::vector<int> RunOnThreads(std::vector<std::unique_ptr<WatchRun>>& runs,
                              StopOnSignals& signals) {
  std::vector<int> statuses(runs.size(), ExitOk);
  std::vector<std::jthread> threads;
  {
    SignalsBlocked blocked;
    for (size_t i = 0; i < runs.size(); ++i) {
      threads.emplace_back([&, i] { statuses[i] = runs[i]->Run(signals); });
    }
  }
  threads.clear();
  return statuses;
}

}  // namespace

int WatchUntilStopped(const Options& options) {
  StopOnSignals signals;
  SharedOutput output(options, {{}});
  WatchRun run(options, {}, output, 0);
  if (const int status = run.Prepare(); status != ExitOk) return status;
  if (OutputClosedAtTheStart()) return ExitOther;
  std::unique_ptr<DesktopNotices> notices;
  if (options.notify) notices = std::make_unique<DesktopNotices>(options);
  run.Notify(notices.get());
  OutputWatcher watcher;
  const int status = run.Run(signals);
  if (status != ExitOk) return status;
  return ExitStatusAtTheEnd({}, output, watcher);
}

int WatchAccounts(const std::vector<Account>& accounts) {
  StopOnSignals signals;
  std::vector<std::vector<Figures>> places;
  for (const Account& account : accounts) places.push_back(NotConnectedYet(account));
  // The settings of the output are the command line's, the same in every account.
  SharedOutput output(accounts.front().options, std::move(places));
  std::vector<std::unique_ptr<WatchRun>> runs;
  for (size_t i = 0; i < accounts.size(); ++i) {
    runs.push_back(std::make_unique<WatchRun>(accounts[i].options, accounts[i].name, output, i));
    if (const int status = runs.back()->Prepare(); status != ExitOk) return status;
  }
  if (OutputClosedAtTheStart()) return ExitOther;
  std::unique_ptr<DesktopNotices> notices;
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (!accounts[i].options.notify) continue;
    if (!notices) notices = std::make_unique<DesktopNotices>(accounts[i].options);
    runs[i]->Notify(notices.get());
  }
  OutputWatcher watcher;
  const std::vector<int> statuses = RunOnThreads(runs, signals);
  return ExitStatusAtTheEnd(statuses, output, watcher);
}

}  // namespace inboxcount
