// The watch: one session at a time over implicit TLS; NOTIFY, IDLE or polling inside it; stale
// figures the moment a session is lost, and a new session after a back-off.
#include "IdMailboxWatch.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <thread>
#include <utility>

#include "platform/tls/IdSSLOpenSSL.h"

namespace idimap {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

/// The first back-off; each loss in a row doubles it up to MaxBackoffMs.
constexpr int32_t FirstBackoffMs = 1000;
/// How often every wait looks at Stop (and at the clocks).
constexpr int32_t StopCheckMs = 100;
/// What the waits of a session may still take after Stop: DONE and LOGOUT together.
constexpr int32_t StopGraceMs = 1000;
/// The least ReadDeadlineMarginMs the watch works with.
constexpr int32_t MinReadMarginMs = 500;
/// A wall clock that moves this much more (or less) than the monotonic clock across a wait
/// means the machine slept, or its time was set: the connection cannot be trusted.
constexpr auto ClockJumpLimit = std::chrono::seconds(30);

/// The watch's mailboxes: the settings' list, or INBOX.
std::vector<String> MailboxNames(const TIdMailboxWatchSettings& settings) {
  if (settings.Mailboxes.empty()) return {u"INBOX"};
  return settings.Mailboxes;
}

bool SameMailbox(const String& a, const String& b) {
  // INBOX is the one name servers compare without regard to case.
  if (SameText(a, u"INBOX") && SameText(b, u"INBOX")) return true;
  return a == b;
}

bool SameFigures(const TIdMailboxFigures& a, const TIdMailboxFigures& b) {
  return a.Messages == b.Messages && a.Unseen == b.Unseen && a.Fresh == b.Fresh &&
         a.Error == b.Error;
}

/// The server's words in the last reply, for an error text.
String ServerText(TIdIMAP4& client) {
  String text;
  const TStringList& lines = client.LastReply().ExtraLines();
  for (int i = 0; i < lines.Count(); ++i) {
    if (!text.empty()) text += u" ";
    text += Trim(lines[i]);
  }
  if (text.empty()) text = client.LastReply().Code();
  return text;
}

/// The text of the exception being handled.
String CurrentErrorText() {
  try {
    throw;
  } catch (const EIdDisconnectedProbablyIdledOut& e) {
    return e.Reason();
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return FromUtf8(e.what());
  } catch (...) {
    return u"An unknown error ended the session.";
  }
}

/// A wait of the back-off: half the step, and a random part of the other half, so that many
/// watches that lost the same server do not all come back at once.
int32_t Jittered(int32_t stepMs) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const int32_t half = stepMs / 2;
  std::uniform_int_distribution<int32_t> extra(0, stepMs - half);
  return half + extra(random);
}

}  // namespace

/// One connection: connect, log in, read every figure, then wait for changes the way the server
/// allows until Stop (then DONE and LOGOUT) or until something fails (the error leaves, and the
/// client's destructor closes the connection without LOGOUT).
class TIdMailboxWatch::TSession {
 public:
  explicit TSession(TIdMailboxWatch& watch) : watch_(watch), settings_(watch.settings_) {
    names_ = MailboxNames(settings_);
    statusNeeded_.assign(names_.size(), false);
  }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  /// True once the error that left Run is one no new session mends.
  bool Refused() const { return refused_; }
  /// Whether this session's figures have been fresh for at least the given time.
  bool StayedFresh(milliseconds atLeast) const {
    return wasFresh_ && steady_clock::now() - freshSince_ >= atLeast;
  }
  /// The text of the error being handled, with the secrets this session's client holds masked.
  String ErrorText() const { return client_.MaskedText(CurrentErrorText()); }

  /// Every error leaves with the client's secrets masked: the watch's own texts carry the
  /// server's words too, and the caller shows them.
  void Run() {
    try {
      RunSteps();
    } catch (Exception& e) {
      String masked = client_.MaskedText(e.Message());
      if (masked != e.Message()) e.ReplaceMessage(std::move(masked));
      throw;
    }
  }

 private:
  void RunSteps() {
    Open();
    Select();
    // NOTIFY before the figures are read: a change after it is pushed, one before it is read.
    ChooseKind();
    ReadAllFigures();
    for (TIdMailboxFigures& f : watch_.figures_) {
      f.Fresh = true;
      f.Error.clear();
    }
    wasFresh_ = true;
    freshSince_ = steady_clock::now();
    watch_.Report(true);
    switch (watch_.kind_.load()) {
      case wkNotify:
      case wkIdle:
        if (idle_) {
          IdleUntilStop();
        } else {
          ReadUpdatesUntilStop();
        }
        break;
      case wkPoll:
        PollUntilStop();
        break;
    }
    LogOut();
  }

  int32_t ReadMarginMs() const { return std::max(settings_.ReadDeadlineMarginMs, MinReadMarginMs); }
  int32_t ConnectWaitMs() const {
    const int32_t connect = settings_.ConnectTimeoutMs;
    return connect > 0 ? std::max(connect, MinReadMarginMs) : ReadMarginMs();
  }
  int32_t RenewalMs() const { return std::max(settings_.IdleRenewalMs, 1); }

  /// The session's transport, made and set up for the client.
  void AttachTransport() {
    io_ = settings_.Transport ? settings_.Transport()
                              : std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    if (!io_) throw EIdException(u"The watch's transport gave no IO handler.");
    if (auto* socket = dynamic_cast<TIdIOHandlerSocket*>(io_.get())) {
      socket->ConnectTimeout = settings_.ConnectTimeoutMs;
      socket->KeepAlive = true;
      socket->StopSignal = &watch_.stopSignal_;
    }
    client_.SetIOHandler(io_.get());
    if (io_->IsTLSCapable()) client_.SetUseTLS(utUseImplicitTLS);
  }

  void Open() {
    AttachTransport();
    client_.SetHost(settings_.Host);
    client_.SetPort(settings_.Port);
    client_.Username = settings_.Username;
    client_.Password = settings_.Secret ? settings_.Secret() : String();
    // Every answer but IDLE's waits at most the margin; IDLE has its own deadline. The waits of
    // the connect (the TLS handshake, the greeting, the login) keep to its deadline as well.
    client_.ReadTimeout = std::min(ReadMarginMs(), ConnectWaitMs());
    client_.CapabilitiesFromLogin = true;
    // Nothing waits for more input before a command: what has arrived is taken as updates.
    client_.MilliSecsToWaitToClearBuffer = 0;
    client_.OnMailboxUpdate = [this](const TIdIMAP4Update& update) { Take(update); };
    if (settings_.Configure) settings_.Configure(client_);
    MarkClocks();
    client_.OpenSession(false);
    if (client_.SessionState == ssNonAuthenticated) {
      // A server that greets with BYE (too many connections, shutting down) may take the next
      // attempt: that is a lost session, not a refused login.
      if (client_.LastReply().Code() != u"OK") {
        throw EIdException(u"The server did not greet with OK: " + client_.GreetingBanner());
      }
      try {
        client_.LogIn();
      } catch (const EIdReplyIMAP4Error&) {
        refused_ = true;
        throw;
      } catch (const EIdSASLException&) {
        refused_ = true;
        throw;
      }
    }
    io_->ReadTimeout = ReadMarginMs();
  }

  void Select() {
    if (!client_.OpenMailbox(names_[0])) Refuse(names_[0]);
  }

  /// The selected mailbox's messages and unseen messages; STATUS of the others.
  void ReadAllFigures() {
    selectedDirty_ = true;
    RefreshSelected();
    for (size_t i = 1; i < names_.size(); ++i) ReadStatus(i);
  }

  void ChooseKind() {
    idle_ = settings_.UseIdle && client_.HasCapability(u"IDLE");
    if (settings_.UseNotify && client_.HasCapability(u"NOTIFY")) {
      const std::vector<String> others(names_.begin() + 1, names_.end());
      if (client_.NotifyMailboxes(others)) {
        watch_.kind_ = wkNotify;
        return;
      }
    }
    watch_.kind_ = idle_ ? wkIdle : wkPoll;
  }

  /// What an unsolicited line says, taken into the figures; what needs a command to be known
  /// is marked for the next recount.
  void Take(const TIdIMAP4Update& update) {
    switch (update.Kind) {
      case ukExists:
      case ukExpunge:
        // The record has the new number already; it is reported with the unseen count.
        selectedDirty_ = true;
        break;
      case ukFetch:
        if (update.HasFlags) selectedDirty_ = true;
        break;
      case ukStatus:
        TakeStatus(update.Status);
        break;
      case ukBye:
      case ukRecent:
      case ukOther:
        break;
    }
  }

  void TakeStatus(const TIdIMAP4MailboxStatus& status) {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (!SameMailbox(names_[i], status.Mailbox)) continue;
      // A server names only what changed (Dovecot sends "(UNSEEN 1 ...)" for a flag change).
      // Without UNSEEN the unseen count is unknown: STATUS asks for both, so that no pair is
      // reported that never was.
      if (status.Unseen >= 0) {
        if (status.Messages >= 0) watch_.figures_[i].Messages = status.Messages;
        watch_.figures_[i].Unseen = status.Unseen;
      } else {
        statusNeeded_[i] = true;
      }
    }
  }

  bool NeedsCommand() const {
    return selectedDirty_ ||
           std::find(statusNeeded_.begin(), statusNeeded_.end(), true) != statusNeeded_.end();
  }

  /// The commands the updates asked for: the selected mailbox counted again, STATUS where a
  /// line did not say enough (or of every other mailbox, without NOTIFY).
  void Recount(bool everyOther) {
    RefreshSelected();
    for (size_t i = 1; i < names_.size(); ++i) {
      if (everyOther || statusNeeded_[i]) ReadStatus(i);
    }
  }

  void RefreshSelected() {
    if (!selectedDirty_) return;
    selectedDirty_ = false;
    TIdMailboxFigures& f = watch_.figures_[0];
    f.Unseen = client_.CountUnseen();
    f.Messages = client_.Mailbox().TotalMessageCount;
  }

  void ReadStatus(size_t i) {
    statusNeeded_[i] = false;
    TIdIMAP4MailboxStatus status;
    if (!client_.StatusMailbox(names_[i], status)) Refuse(names_[i]);
    watch_.figures_[i].Messages = status.Messages;
    watch_.figures_[i].Unseen = status.Unseen;
  }

  /// The connection is sound, so the session ends with LOGOUT before the refusal leaves.
  [[noreturn]] void Refuse(const String& mailbox) {
    refused_ = true;
    EIdWatchMailboxRefused refusal(u"The server refused the mailbox " + mailbox + u": " +
                                   ServerText(client_));
    LogOut();
    throw refusal;
  }

  void MarkClocks() {
    wall_ = system_clock::now();
    steady_ = steady_clock::now();
  }

  /// Raises when the wall clock moved apart from the monotonic one since the last look.
  void CheckClocks() {
    const auto wall = system_clock::now();
    const auto steady = steady_clock::now();
    const auto apart = std::chrono::duration_cast<milliseconds>(wall - wall_) -
                       std::chrono::duration_cast<milliseconds>(steady - steady_);
    wall_ = wall;
    steady_ = steady;
    if (apart > ClockJumpLimit || apart < -ClockJumpLimit) {
      throw EIdException(u"The wall clock jumped by " +
                         IntToStr(static_cast<int64_t>(apart.count() / 1000)) +
                         u" s while waiting (the machine slept, or its time was set); the "
                         u"connection is not to be trusted.");
    }
  }

  /// While idling: the figures a NOTIFY STATUS line gave are reported at once; a change that
  /// needs a command, Stop or a jump of the clock ends the IDLE (a BYE ends it in the client).
  bool StopIdling() {
    CheckClocks();
    watch_.Report(false);
    return watch_.stop_.load() || NeedsCommand();
  }

  void IdleUntilStop() {
    const int32_t renewal = RenewalMs();
    const int32_t deadline = renewal + ReadMarginMs();
    const bool everyOther = watch_.kind_.load() == wkIdle;
    // OnMailboxUpdate hears every line inside IDLE too.
    const TIdIMAP4UpdateEvent onUpdate;
    while (!watch_.stop_.load()) {
      MarkClocks();
      const bool ok = client_.Idle(
          renewal, deadline, [this] { return StopIdling(); }, onUpdate, StopCheckMs);
      CheckClocks();
      if (!ok) {
        // The server lists IDLE but refuses it: this session goes on by polling.
        watch_.kind_ = wkPoll;
        PollUntilStop();
        return;
      }
      if (watch_.stop_.load()) return;
      Recount(everyOther);
      watch_.Report(false);
    }
  }

  /// NOTIFY without IDLE: other mailboxes' STATUS lines come without a command, but Dovecot
  /// (2.3) holds the selected mailbox's changes until a command runs. So a NOOP every
  /// PollIntervalMs (or every renewal, when that is sooner) brings those, keeps the connection
  /// in use and finds a dead one within the read margin.
  void ReadUpdatesUntilStop() {
    const auto noopEvery =
        milliseconds(std::max(std::min(settings_.PollIntervalMs, RenewalMs()), 1));
    auto lastNoop = steady_clock::now();
    MarkClocks();
    while (!watch_.stop_.load()) {
      client_.ReadUpdates(StopCheckMs);
      CheckClocks();
      if (steady_clock::now() - lastNoop >= noopEvery) {
        Noop();
        lastNoop = steady_clock::now();
      }
      if (NeedsCommand()) Recount(false);
      watch_.Report(false);
    }
  }

  void PollUntilStop() {
    const auto interval = milliseconds(std::max(settings_.PollIntervalMs, 1));
    MarkClocks();
    while (!watch_.stop_.load()) {
      const auto until = steady_clock::now() + interval;
      while (!watch_.stop_.load() && steady_clock::now() < until) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - steady_clock::now());
        std::this_thread::sleep_for(std::min(left, milliseconds(StopCheckMs)));
        CheckClocks();
      }
      if (watch_.stop_.load()) return;
      Noop();
      Recount(true);
      watch_.Report(false);
    }
  }

  void Noop() {
    if (!client_.Noop()) {
      throw EIdReplyIMAP4Error(u"The server refused NOOP: " + ServerText(client_));
    }
  }

  void LogOut() {
    client_.OnMailboxUpdate = nullptr;
    try {
      client_.CloseSession(true);
    } catch (const std::exception&) {
      // Stop asked for the end; a goodbye that fails changes nothing of it.
      client_.CloseSession(false);
    }
  }

  TIdMailboxWatch& watch_;
  const TIdMailboxWatchSettings& settings_;
  std::vector<String> names_;
  // The handler outlives the client, whose destructor closes what is still open.
  std::unique_ptr<TIdIOHandler> io_;
  TIdIMAP4 client_;
  bool idle_ = false;
  bool refused_ = false;
  bool wasFresh_ = false;
  /// The selected mailbox changed: count its unseen messages again.
  bool selectedDirty_ = false;
  /// Per mailbox: a NOTIFY STATUS line came without UNSEEN, so STATUS is to be asked.
  std::vector<bool> statusNeeded_;
  system_clock::time_point wall_;
  steady_clock::time_point steady_;
  steady_clock::time_point freshSince_;
};

TIdMailboxWatch::TIdMailboxWatch(TIdMailboxWatchSettings settings, TReport report)
    : settings_(std::move(settings)), report_(std::move(report)), stopSignal_(StopGraceMs) {
  for (const String& name : MailboxNames(settings_)) {
    TIdMailboxFigures f;
    f.Mailbox = name;
    figures_.push_back(std::move(f));
  }
}

TIdMailboxWatch::~TIdMailboxWatch() = default;

void TIdMailboxWatch::Run() {
  if (settings_.Host.empty()) throw EIdException(u"The watch has no host to connect to.");
  if (settings_.Port == 0) throw EIdException(u"The watch has no port to connect to.");
  reportError_ = nullptr;
  const int32_t maxBackoff = std::max(settings_.MaxBackoffMs, 1);
  const int32_t firstBackoff = std::min(FirstBackoffMs, maxBackoff);
  int32_t backoff = firstBackoff;
  while (!stop_.load()) {
    bool refused = false;
    bool stable = false;
    String error;
    try {
      TSession session(*this);
      try {
        session.Run();
      } catch (...) {
        refused = session.Refused();
        stable = session.StayedFresh(milliseconds(std::max(settings_.StableSessionMs, 0)));
        error = session.ErrorText();
        throw;
      }
    } catch (...) {
      MarkStale(error.empty() ? CurrentErrorText() : error);
      if (refused || reportError_) {
        Report(false);
        if (reportError_) std::rethrow_exception(reportError_);
        throw;
      }
    }
    if (reportError_) std::rethrow_exception(reportError_);
    if (stop_.load()) break;
    Report(false);
    // Only a session that stayed up a while shows the server is back for good.
    if (stable) backoff = firstBackoff;
    if (!WaitOrStop(Jittered(backoff))) break;
    backoff = static_cast<int32_t>(std::min<int64_t>(int64_t{backoff} * 2, maxBackoff));
  }
}

void TIdMailboxWatch::Report(bool force) {
  if (reportError_) return;
  bool changed = force || reported_.size() != figures_.size();
  for (size_t i = 0; !changed && i < figures_.size(); ++i) {
    changed = !SameFigures(figures_[i], reported_[i]);
  }
  if (!changed) return;
  reported_ = figures_;
  if (!report_) return;
  try {
    report_(figures_);
  } catch (...) {
    // The caller's own failure ends the watch: Run closes the session and raises it.
    reportError_ = std::current_exception();
    stop_.store(true);
  }
}

void TIdMailboxWatch::MarkStale(const String& error) {
  for (TIdMailboxFigures& f : figures_) {
    f.Fresh = false;
    f.Error = error;
  }
}

bool TIdMailboxWatch::WaitOrStop(int32_t ms) {
  const auto until = steady_clock::now() + milliseconds(ms);
  while (!stop_.load()) {
    const auto now = steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min(std::chrono::duration_cast<milliseconds>(until - now), milliseconds(StopCheckMs)));
  }
  return false;
}

}  // namespace idimap
