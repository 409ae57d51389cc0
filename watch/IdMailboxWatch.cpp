// The watch: NOTIFY on one session, or IDLE on a session per mailbox, or polling, over implicit
// TLS; stale figures of a session's mailboxes the moment it is lost, and a new session after a
// back-off.
#include "IdMailboxWatch.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <thread>
#include <utility>

#include "IdSelectedTally.h"
#include "platform/rtl/IdFinally.h"
#include "platform/tlsclient/IdImplicitTLSClient.h"

namespace idimap {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

/// The first back-off; each loss in a row doubles it up to MaxBackoffMs.
constexpr int32_t FirstBackoffMs = 1000;
/// What the waits of a session may still take after Stop: DONE and LOGOUT together.
constexpr int32_t StopGraceMs = 1000;
/// The least ReadDeadlineMarginMs the watch works with.
constexpr int32_t MinReadMarginMs = 500;
/// The least LivenessMs the watch works with.
constexpr int32_t MinLivenessMs = 1000;
/// The longest answer deadline of a liveness probe, however long the liveness.
constexpr int32_t MaxProbeAnswerMs = 10000;
/// A wall clock that moves this much more (or less) than the monotonic clock across a wait
/// means the machine slept, or its time was set: the connection cannot be trusted.
constexpr auto ClockJumpLimit = std::chrono::seconds(30);
/// The boot-time clock moves ahead of the monotonic one only while the machine is suspended:
/// anything beyond the rounding of two readings is a suspend, after which a server or a NAT box
/// may well have dropped the connection.
constexpr auto SuspendLimit = std::chrono::seconds(1);

/// The boot-time timer of a wait of ms: a suspend that outlasts the wait wakes it at resume. Set
/// a little after the wait's own end, so that a wait that simply runs out is not woken twice.
int32_t BootTimerFor(int32_t ms) {
  const int64_t slack = milliseconds(SuspendLimit).count();
  return static_cast<int32_t>(std::min<int64_t>(int64_t{ms} + slack, INT32_MAX));
}

/// The milliseconds from now until a moment, rounded up (a wait of 0 would look again at once),
/// 0 once it has passed.
int32_t MillisecondsUntil(steady_clock::time_point until) {
  const auto left = std::chrono::ceil<milliseconds>(until - steady_clock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

milliseconds ReadClock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(now.tv_sec) +
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

/// How long, since the server's last sign of life, before the figures are stale.
int32_t LivenessOf(const TIdMailboxWatchSettings& settings) {
  return std::max(settings.LivenessMs, MinLivenessMs);
}

/// How long a liveness probe's answer may take: a third of the liveness, at most 10 s.
int32_t ProbeAnswerMs(const TIdMailboxWatchSettings& settings) {
  return std::min(LivenessOf(settings) / 3, MaxProbeAnswerMs);
}

/// How long a session may hear nothing before it probes: what the answer leaves of the liveness.
int32_t ProbeIntervalMs(const TIdMailboxWatchSettings& settings) {
  return LivenessOf(settings) - ProbeAnswerMs(settings);
}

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

/// Whether a refusal's words name the server's limit of connections.
bool NamesConnectionLimit(const String& text) {
  const String upper = UpperCase(text);
  return upper.find(u"[LIMIT]") != String::npos || upper.find(u"TOO MANY") != String::npos;
}

bool SameFigures(const TIdMailboxFigures& a, const TIdMailboxFigures& b) {
  return a.Messages == b.Messages && a.Unseen == b.Unseen && a.Fresh == b.Fresh &&
         a.Error == b.Error;
}

/// The server's words in a reply (its lines beyond the data asked for, else its status word),
/// for an error text.
String ServerText(const TStringList& lines, const String& code) {
  String text;
  for (int i = 0; i < lines.Count(); ++i) {
    if (!text.empty()) text += u" ";
    text += Trim(lines[i]);
  }
  if (text.empty()) text = code;
  return text;
}

/// The server's words in the last reply, for an error text.
String ServerText(TIdIMAP4& client) {
  return ServerText(client.LastReply().ExtraLines(), client.LastReply().Code());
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

TIdWatchClockReadings MachineClockReadings() {
#ifdef CLOCK_BOOTTIME
  const milliseconds boot = ReadClock(CLOCK_BOOTTIME);
#else
  const milliseconds boot = ReadClock(CLOCK_MONOTONIC);
#endif
  return {boot, ReadClock(CLOCK_MONOTONIC), ReadClock(CLOCK_REALTIME)};
}

/// One connection: connect, log in, read every figure, then wait for changes the way the server
/// allows until Stop (then DONE and LOGOUT) or until something fails (the error leaves, and the
/// client's destructor closes the connection without LOGOUT).
class TIdMailboxWatch::TSession {
 public:
  /// A session for these mailboxes (indices into the watch's), the first one selected; the
  /// first session of the watch also chooses how the watch learns of changes.
  TSession(TIdMailboxWatch& watch, std::vector<size_t> mailboxes, bool first, TIdClockWake& wake)
      : watch_(watch),
        settings_(watch.settings_),
        wake_(wake),
        own_(std::move(mailboxes)),
        first_(first) {
    names_ = MailboxNames(settings_);
    statusNeeded_.assign(names_.size(), false);
  }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  /// True once the error that left Run is one no new session mends.
  bool Refused() const { return refused_; }
  /// The mailboxes this session served when it ended.
  const std::vector<size_t>& Mailboxes() const { return own_; }
  /// Whether the error that left Run refused the connection before the login completed for the
  /// server's limit of connections: its words say so, or the server closed it while another
  /// session of the watch is up.
  bool RefusedForLimit(const String& error) const {
    if (loggedIn_) return false;
    if (NamesConnectionLimit(error)) return true;
    return closed_ && watch_.firstUp_.load();
  }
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
    try {
      Open();
    } catch (const EIdConnClosedGracefully&) {
      closed_ = true;
      throw;
    }
    loggedIn_ = true;
    Select();
    // NOTIFY before the figures are read: a change after it is pushed, one before it is read.
    ChooseKind();
    FollowNewMail();
    ReadAllFigures();
    if (newMail_) {
      newMail_->Selected(own_[0]);
      CatchNewMail();
    }
    wasFresh_ = true;
    freshSince_ = steady_clock::now();
    if (first_) watch_.firstUp_ = true;
    watch_.Report(first_);
    if (!first_) {
      // The session of one other mailbox: IDLE on it, or NOOP where the server refuses IDLE.
      if (idle_) {
        IdleUntilStop();
      } else {
        PollUntilStop();
      }
      LogOut();
      return;
    }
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
  /// How long an answer may take when the server spoke just before the command.
  int32_t AnswerMs() const { return std::min(ReadMarginMs(), LivenessOf(settings_)); }
  /// IDLE is renewed at the renewal time or when a probe is due, whichever comes first.
  int32_t RenewalMs() const {
    return std::min(std::max(settings_.IdleRenewalMs, 1), ProbeIntervalMs(settings_));
  }

  /// The session's transport, made and set up for the client.
  void AttachTransport() {
    const TIdImplicitTLSSetup setup{.Host = settings_.Host,
                                    .Port = settings_.Port,
                                    .ConnectTimeoutMs = settings_.ConnectTimeoutMs,
                                    .KeepAlive = true,
                                    .StopSignal = &watch_.stopSignal_,
                                    .WakeHandle = wake_.Handle()};
    if (!settings_.Transport) {
      io_ = AttachImplicitTLS(client_, setup);
      return;
    }
    io_ = settings_.Transport();
    if (!io_) throw EIdException(u"The watch's transport gave no IO handler.");
    AttachIOHandler(client_, *io_, setup);
  }

  void Open() {
    AttachTransport();
    client_.Username = settings_.Username;
    client_.Password = settings_.Secret ? settings_.Secret() : String();
    // Every answer but IDLE's and a probe's waits at most the margin or the liveness; those
    // have their own deadlines. The waits of the connect (the TLS handshake, the greeting, the
    // login) keep to its deadline as well.
    client_.ReadTimeout = std::min(AnswerMs(), ConnectWaitMs());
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
    io_->ReadTimeout = AnswerMs();
  }

  void Select() {
    if (!client_.OpenMailbox(names_[own_[0]])) Refuse(names_[own_[0]], ServerText(client_));
  }

  /// The selected mailbox's messages and unseen messages; STATUS of the others.
  void ReadAllFigures() {
    tally_.Unsettle();
    RefreshSelected();
    for (size_t k = 1; k < own_.size(); ++k) ReadStatus(own_[k]);
  }

  /// With NewMail set, the new messages of this session's mailboxes are followed from now on.
  void FollowNewMail() {
    if (!settings_.NewMail) return;
    newMail_ = std::make_unique<TIdNewMailFollower>(
        client_, own_[0], names_, watch_.newMail_, watch_.mutex_,
        [this](const TIdNewMailChange& change) { watch_.ReportNewMailLocked(change); });
  }

  /// The new messages due; after another mailbox was examined for its own, the session's
  /// mailbox is selected again and counted, and what came meanwhile fetched.
  void CatchNewMail() {
    if (!newMail_ || !newMail_->Catch()) return;
    if (!client_.OpenMailbox(names_[own_[0]])) Refuse(names_[own_[0]], ServerText(client_));
    newMail_->Selected(own_[0]);
    tally_.Unsettle();
    RefreshSelected();
  }

  void ChooseKind() {
    idle_ = settings_.UseIdle && client_.HasCapability(u"IDLE");
    if (!first_) return;
    if (settings_.UseNotify && client_.HasCapability(u"NOTIFY")) {
      std::vector<String> others;
      for (size_t k = 1; k < own_.size(); ++k) others.push_back(names_[own_[k]]);
      if (client_.NotifyMailboxes(others)) {
        watch_.kind_ = wkNotify;
        return;
      }
    }
    watch_.kind_ = idle_ ? wkIdle : wkPoll;
    if (!idle_) return;
    // Without NOTIFY each mailbox idles on a session of its own, up to the cap.
    watch_.StartPeers();
    TakePolled();
  }

  /// The first session, idling: the polled mailboxes as the watch has them now; one that is
  /// new to it is read at the next recount.
  void TakePolled() {
    polledGeneration_ = watch_.polledGeneration_.load();
    std::vector<size_t> now = watch_.FirstMailboxes();
    for (size_t i : now) {
      if (std::find(own_.begin(), own_.end(), i) == own_.end()) statusNeeded_[i] = true;
    }
    own_ = std::move(now);
  }

  /// What an unsolicited line says, taken into the figures; what needs a command to be known
  /// is marked for the next recount.
  void Take(const TIdIMAP4Update& update) {
    if (newMail_) newMail_->Take(update);
    switch (update.Kind) {
      case ukExists:
      case ukExpunge:
      case ukFetch:
        TakeSelected(update);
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

  /// A change of the selected mailbox: its figures at once where the lines settle the unseen
  /// count (the record has the new number already), else a count is due. A change while a
  /// count is on its way may or may not be in it: it is counted again.
  void TakeSelected(const TIdIMAP4Update& update) {
    if (update.Kind == ukFetch && !update.HasFlags) return;
    tally_.Take(update);
    if (counting_) {
      countOverrun_ = true;
      return;
    }
    if (tally_.Settled()) {
      watch_.SetFigures(own_[0], client_.Mailbox().TotalMessageCount, tally_.Unseen());
    }
  }

  void TakeStatus(const TIdIMAP4MailboxStatus& status) {
    for (size_t i : own_) {
      if (!SameMailbox(names_[i], status.Mailbox)) continue;
      // A server names only what changed (Dovecot sends "(UNSEEN 1 ...)" for a flag change).
      // Without UNSEEN the unseen count is unknown: STATUS asks for both, so that no pair is
      // reported that never was.
      if (newMail_) newMail_->Status(i, status);
      if (status.Unseen >= 0) {
        watch_.SetFigures(i, status.Messages, status.Unseen);
      } else {
        statusNeeded_[i] = true;
      }
    }
  }

  /// Whether what the lines said so far leaves something to ask. Lines already received are
  /// read first: the flags of a new message come right behind its EXISTS, and may settle it.
  bool NeedsCommand() const {
    const TIdIOHandler* io = client_.IOHandler();
    if (io != nullptr && io->InputBufferHasLine()) return false;
    return tally_.NeedsCount() || (newMail_ && newMail_->Due()) ||
           std::find(statusNeeded_.begin(), statusNeeded_.end(), true) != statusNeeded_.end() ||
           PolledChanged();
  }

  /// The first session, idling: a mailbox has been handed over to it for polling.
  bool PolledChanged() const {
    return first_ && watch_.kind_.load() == wkIdle &&
           watch_.polledGeneration_.load() != polledGeneration_;
  }

  /// The commands the updates asked for: the selected mailbox counted again, STATUS where a
  /// line did not say enough (or of every other mailbox, without NOTIFY).
  void Recount(bool everyOther) {
    if (PolledChanged()) TakePolled();
    RefreshSelected();
    for (size_t k = 1; k < own_.size(); ++k) {
      const size_t i = own_[k];
      if (everyOther || statusNeeded_[i]) ReadStatus(i);
    }
    if (!newMail_) return;
    // The figures go out first: the new messages' fields take a command or three more.
    watch_.Report(false);
    CatchNewMail();
  }

  void RefreshSelected() {
    if (!tally_.NeedsCount()) return;
    counting_ = true;
    countOverrun_ = false;
    const int64_t unseen =
        RunThenAlways([this] { return client_.CountUnseen(); }, [this] { counting_ = false; });
    Counted(unseen);
  }

  /// The selected mailbox's unseen count just read, with the record's number of messages.
  void Counted(int64_t unseen) {
    counting_ = false;
    tally_.Counted(client_.Mailbox().TotalMessageCount, unseen);
    if (countOverrun_) tally_.Unsettle();
    watch_.SetFigures(own_[0], client_.Mailbox().TotalMessageCount, unseen);
  }

  void ReadStatus(size_t i) {
    statusNeeded_[i] = false;
    TIdIMAP4MailboxStatus status;
    if (!client_.StatusMailbox(names_[i], status)) Refuse(names_[i], ServerText(client_));
    if (newMail_) newMail_->Status(i, status);
    watch_.SetFigures(i, status.Messages, status.Unseen);
  }

  /// At the end of IDLE: what the lines left unknown, sent right behind DONE in the same write
  /// (the selected mailbox's count, STATUS where a line did not say enough or of every other
  /// mailbox without NOTIFY); nothing once Stop has come.
  TIdIMAP4Recount PlanRecount(bool everyOther) {
    TIdIMAP4Recount plan;
    planned_.clear();
    if (watch_.stop_.load()) return plan;
    if (PolledChanged()) TakePolled();
    plan.CountUnseen = tally_.NeedsCount();
    for (size_t k = 1; k < own_.size(); ++k) {
      const size_t i = own_[k];
      if (!everyOther && !statusNeeded_[i]) continue;
      statusNeeded_[i] = false;
      plan.StatusOf.push_back(names_[i]);
      planned_.push_back(i);
    }
    counting_ = plan.CountUnseen;
    countOverrun_ = false;
    return plan;
  }

  /// The answers to what PlanRecount asked, taken as the single commands' would be: the first
  /// refused mailbox ends the session as a refused STATUS does.
  void TakeRecount(const TIdIMAP4RecountAnswers& answers, bool countAsked) {
    counting_ = false;
    if (!answers.Sent) return;
    if (countAsked) Counted(answers.Unseen);
    for (size_t j = 0; j < answers.Status.size() && j < planned_.size(); ++j) {
      const TIdIMAP4RecountStatus& answer = answers.Status[j];
      if (!answer.Ok) Refuse(names_[planned_[j]], ServerText(answer.ServerLines, answer.Code));
      if (newMail_) newMail_->Status(planned_[j], answer.Status);
      watch_.SetFigures(planned_[j], answer.Status.Messages, answer.Status.Unseen);
    }
  }

  /// The connection is sound, so the session ends with LOGOUT before the refusal leaves.
  [[noreturn]] void Refuse(const String& mailbox, const String& serverText) {
    refused_ = true;
    EIdWatchMailboxRefused refusal(u"The server refused the mailbox " + mailbox + u": " +
                                   serverText);
    LogOut();
    throw refusal;
  }

  TIdWatchClockReadings ReadClocks() const {
    return settings_.Clocks ? settings_.Clocks() : MachineClockReadings();
  }

  /// The clocks once per session, at its start: each look compares with the one before, so a
  /// jump during a command is seen at the next look, and none is forgotten.
  void MarkClocks() { clocks_ = ReadClocks(); }

  /// Raises when the machine was suspended, or the wall clock moved apart from the monotonic
  /// one, since the last look.
  void CheckClocks() {
    const TIdWatchClockReadings now = ReadClocks();
    const milliseconds ran = now.Monotonic - clocks_.Monotonic;
    const milliseconds slept = now.Boot - clocks_.Boot - ran;
    const milliseconds apart = now.Wall - clocks_.Wall - ran;
    clocks_ = now;
    if (slept > SuspendLimit) {
      throw EIdException(
          u"The machine was suspended for " +
          IntToStr(static_cast<int64_t>(std::chrono::round<std::chrono::seconds>(slept).count())) +
          u" s while waiting; the connection is not to be trusted.");
    }
    if (apart > ClockJumpLimit || apart < -ClockJumpLimit) {
      throw EIdException(
          u"The wall clock jumped by " +
          IntToStr(static_cast<int64_t>(std::chrono::round<std::chrono::seconds>(apart).count())) +
          u" s while waiting (the machine slept, or its time was set); the "
          u"connection is not to be trusted.");
    }
  }

  /// After a wait ended or woke (its time, a line, the stop, the thread's wake): the wake taken,
  /// so that the next wait sleeps again, and the clocks read.
  void AfterWait() {
    wake_.Take();
    CheckClocks();
  }

  /// Waits ms with nothing to read (the server's lines wait for the next command), or until
  /// the stop or the thread's wake ends the wait sooner; then AfterWait.
  void Pause(int32_t ms) {
    wake_.ArmTimer(BootTimerFor(ms));
    if (LookAtSocket(-1, 0, ms, &watch_.stopSignal_, wake_.Handle()) < 0) RaiseSocketError(errno);
    AfterWait();
  }

  /// Whether a line (or the end of the input) is there within ms; false as well when the stop
  /// or the thread's wake ended the look sooner (the transport's CanRead).
  bool InputWithin(int32_t ms) {
    return io_->InputBufferHasLine() || io_->ClosedByPeer() || io_->CanRead(ms);
  }

  /// While idling: the figures a NOTIFY STATUS line gave are reported at once; a change that
  /// needs a command, Stop or a jump of the clock ends the IDLE (a BYE ends it in the client).
  bool StopIdling() {
    AfterWait();
    watch_.Report(false);
    return watch_.stop_.load() || NeedsCommand();
  }

  /// IDLE's renewal; sooner while the session reads other mailboxes by STATUS, so that they
  /// are read every PollIntervalMs.
  int32_t IdleRenewalMs() const {
    const int32_t renewal = RenewalMs();
    if (watch_.kind_.load() != wkIdle || own_.size() < 2) return renewal;
    return std::min(renewal, std::max(settings_.PollIntervalMs, 1));
  }

  void IdleUntilStop() {
    const bool everyOther = watch_.kind_.load() == wkIdle;
    // OnMailboxUpdate hears every line inside IDLE too.
    const TIdIMAP4UpdateEvent onUpdate;
    while (!watch_.stop_.load()) {
      const int32_t renewal = IdleRenewalMs();
      // Counted from the last input: a silent server is given up on within the liveness.
      const int32_t deadline = std::min(renewal + ReadMarginMs(), LivenessOf(settings_));
      TIdIMAP4RecountAnswers answers;
      bool countAsked = false;
      wake_.ArmTimer(BootTimerFor(renewal));
      // No look of its own (its longest look is the renewal): the stop and the thread's wake
      // end IDLE's waits through the transport, and a line or the renewal ends them anyway.
      const bool ok = client_.IdleThenRecount(
          renewal, deadline, [this] { return StopIdling(); }, onUpdate,
          [&] {
            TIdIMAP4Recount plan = PlanRecount(everyOther);
            countAsked = plan.CountUnseen;
            return plan;
          },
          answers, renewal);
      AfterWait();
      TakeRecount(answers, countAsked);
      if (!ok) {
        // The server lists IDLE but refuses it: this session goes on by polling.
        if (first_) watch_.kind_ = wkPoll;
        PollUntilStop();
        return;
      }
      if (watch_.stop_.load()) return;
      watch_.Report(false);
      // The figures went out first: the new messages' fields take a command or three more.
      if (!newMail_) continue;
      CatchNewMail();
      watch_.Report(false);
    }
  }

  /// NOTIFY without IDLE: other mailboxes' STATUS lines come without a command, but Dovecot
  /// (2.3) holds the selected mailbox's changes until a command runs. So a NOOP every
  /// PollIntervalMs (or every renewal or liveness probe, when that is sooner) brings those, keeps
  /// the connection in use and finds a dead one within the liveness.
  void ReadUpdatesUntilStop() {
    const auto noopEvery =
        milliseconds(std::max(std::min(settings_.PollIntervalMs, RenewalMs()), 1));
    auto lastNoop = steady_clock::now();
    while (!watch_.stop_.load()) {
      const int32_t waitMs = MillisecondsUntil(lastNoop + noopEvery);
      wake_.ArmTimer(BootTimerFor(waitMs));
      // One line at a time, each reported as it comes; the wait ends at the next NOOP, or
      // sooner at the stop or the thread's wake.
      if (InputWithin(waitMs)) client_.ReadUpdates(0);
      AfterWait();
      if (steady_clock::now() - lastNoop >= noopEvery) {
        Noop();
        lastNoop = steady_clock::now();
      }
      if (NeedsCommand()) Recount(false);
      watch_.Report(false);
    }
  }

  /// NOOP and STATUS of every other mailbox every PollIntervalMs; between two polls a NOOP
  /// alone whenever a liveness probe is due, and what it brings counted.
  void PollUntilStop() {
    const auto interval = milliseconds(std::max(settings_.PollIntervalMs, 1));
    const auto probeEvery = milliseconds(ProbeIntervalMs(settings_));
    auto nextPoll = steady_clock::now() + interval;
    while (!watch_.stop_.load()) {
      const auto until = std::min(nextPoll, steady_clock::now() + probeEvery);
      while (!watch_.stop_.load() && steady_clock::now() < until) {
        Pause(MillisecondsUntil(until));
      }
      if (watch_.stop_.load()) return;
      Noop();
      const bool poll = steady_clock::now() >= nextPoll;
      if (poll) nextPoll = steady_clock::now() + interval;
      Recount(poll);
      watch_.Report(false);
    }
  }

  /// NOOP, whose answer must come within a probe's deadline: it follows a silence of up to a
  /// probe interval, and the two together are the liveness.
  void Noop() {
    const int32_t saved = io_->ReadTimeout;
    io_->ReadTimeout = ProbeAnswerMs(settings_);
    const bool ok =
        RunThenAlways([this] { return client_.Noop(); }, [&] { io_->ReadTimeout = saved; });
    if (!ok) throw EIdReplyIMAP4Error(u"The server refused NOOP: " + ServerText(client_));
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
  /// What wakes the waits of this session's thread besides its socket and the stop.
  TIdClockWake& wake_;
  /// Every mailbox of the watch.
  std::vector<String> names_;
  /// The mailboxes this session serves, as indices into names_; the first one selected.
  std::vector<size_t> own_;
  /// The first session of the watch: chooses the kind, and reads the polled mailboxes.
  bool first_;
  /// The polledGeneration_ of the watch when this session last took its polled mailboxes.
  uint32_t polledGeneration_ = 0;
  /// The login completed.
  bool loggedIn_ = false;
  /// The server closed the connection before the login completed.
  bool closed_ = false;
  // The handler outlives the client, whose destructor closes what is still open.
  std::unique_ptr<TIdIOHandler> io_;
  TIdIMAP4 client_;
  /// The new messages of this session's mailboxes, with NewMail set; after the client, whose
  /// updates it takes.
  std::unique_ptr<TIdNewMailFollower> newMail_;
  bool idle_ = false;
  bool refused_ = false;
  bool wasFresh_ = false;
  /// The selected mailbox's unseen count as the lines since the last count say.
  TIdSelectedTally tally_;
  /// While a count of the selected mailbox is on its way, and whether a change came meanwhile.
  bool counting_ = false;
  bool countOverrun_ = false;
  /// The mailboxes whose STATUS PlanRecount put behind DONE, in its order.
  std::vector<size_t> planned_;
  /// Per mailbox: a NOTIFY STATUS line came without UNSEEN, so STATUS is to be asked.
  std::vector<bool> statusNeeded_;
  /// The clocks at the last look.
  TIdWatchClockReadings clocks_;
  steady_clock::time_point freshSince_;
};

TIdMailboxWatch::TIdMailboxWatch(TIdMailboxWatchSettings settings, TReport report)
    : settings_(std::move(settings)), report_(std::move(report)), stopSignal_(StopGraceMs) {
  for (const String& name : MailboxNames(settings_)) {
    TIdMailboxFigures f;
    f.Mailbox = name;
    figures_.push_back(std::move(f));
  }
  polled_.assign(figures_.size(), false);
  newMail_.resize(figures_.size());
}

TIdMailboxWatch::~TIdMailboxWatch() {
  EndPeers();
}

void TIdMailboxWatch::Run() {
  if (settings_.Host.empty()) throw EIdException(u"The watch has no host to connect to.");
  if (settings_.Port == 0) throw EIdException(u"The watch has no port to connect to.");
  {
    std::lock_guard lock(mutex_);
    reportError_ = nullptr;
  }
  try {
    RunFirst();
  } catch (...) {
    EndPeers();
    throw;
  }
  EndPeers();
  std::lock_guard lock(mutex_);
  if (reportError_) std::rethrow_exception(reportError_);
}

void TIdMailboxWatch::RunFirst() {
  const int32_t maxBackoff = std::max(settings_.MaxBackoffMs, 1);
  const int32_t firstBackoff = std::min(FirstBackoffMs, maxBackoff);
  int32_t backoff = firstBackoff;
  TIdClockWake wake(&lookAgain_);
  while (!stop_.load()) {
    bool refused = false;
    bool stable = false;
    String error;
    std::vector<size_t> served;
    try {
      TSession session(*this, FirstMailboxes(), true, wake);
      try {
        session.Run();
      } catch (...) {
        refused = session.Refused();
        stable = session.StayedFresh(milliseconds(std::max(settings_.StableSessionMs, 0)));
        error = session.ErrorText();
        served = session.Mailboxes();
        throw;
      }
    } catch (...) {
      firstUp_ = false;
      if (error.empty()) error = CurrentErrorText();
      if (served.empty()) served = FirstMailboxes();
      MarkStale(served, error);
      if (refused) {
        // What no reconnect mends leaves with every mailbox stale: the other sessions end.
        EndPeers();
        MarkAllStale(error);
        Report(false);
        throw;
      }
    }
    firstUp_ = false;
    {
      std::lock_guard lock(mutex_);
      if (reportError_) break;
    }
    if (stop_.load()) break;
    Report(false);
    // Only a session that stayed up a while shows the server is back for good.
    if (stable) backoff = firstBackoff;
    if (!WaitOrStop(wake, Jittered(backoff))) break;
    backoff = static_cast<int32_t>(std::min<int64_t>(int64_t{backoff} * 2, maxBackoff));
  }
}

void TIdMailboxWatch::RunPeer(size_t mailbox) {
  const int32_t maxBackoff = std::max(settings_.MaxBackoffMs, 1);
  const int32_t firstBackoff = std::min(FirstBackoffMs, maxBackoff);
  int32_t backoff = firstBackoff;
  try {
    TIdClockWake wake(&lookAgain_);
    while (!stop_.load()) {
      bool refused = false;
      bool limited = false;
      bool stable = false;
      String error;
      try {
        TSession session(*this, {mailbox}, false, wake);
        try {
          session.Run();
        } catch (...) {
          error = session.ErrorText();
          refused = session.Refused();
          limited = session.RefusedForLimit(error);
          stable = session.StayedFresh(milliseconds(std::max(settings_.StableSessionMs, 0)));
          throw;
        }
      } catch (...) {
        if (error.empty()) error = CurrentErrorText();
        if (limited) {
          PollInstead(mailbox, error);
          return;
        }
        MarkStale({mailbox}, error);
        if (refused) {
          Fail(std::current_exception(), error);
          return;
        }
      }
      if (stop_.load()) return;
      Report(false);
      if (stable) backoff = firstBackoff;
      if (!WaitOrStop(wake, Jittered(backoff))) return;
      backoff = static_cast<int32_t>(std::min<int64_t>(int64_t{backoff} * 2, maxBackoff));
    }
  } catch (...) {
    // Nothing may leave a thread of its own: the watch ends with it instead.
    Fail(std::current_exception(), CurrentErrorText());
  }
}

void TIdMailboxWatch::StartPeers() {
  std::lock_guard lock(mutex_);
  if (peersStarted_) return;
  peersStarted_ = true;
  const size_t cap = static_cast<size_t>(std::max(settings_.MaxConnections, 1));
  for (size_t i = 1; i < figures_.size(); ++i) {
    if (i < cap) {
      peers_.emplace_back([this, i] { RunPeer(i); });
    } else {
      polled_[i] = true;
    }
  }
  ++polledGeneration_;
}

void TIdMailboxWatch::EndPeers() {
  if (peers_.empty()) return;
  stop_.store(true);
  stopSignal_.Stop();
  for (std::thread& peer : peers_) peer.join();
  peers_.clear();
}

std::vector<size_t> TIdMailboxWatch::FirstMailboxes() const {
  std::lock_guard lock(mutex_);
  std::vector<size_t> mailboxes{0};
  for (size_t i = 1; i < figures_.size(); ++i) {
    if (!peersStarted_ || polled_[i]) mailboxes.push_back(i);
  }
  return mailboxes;
}

void TIdMailboxWatch::PollInstead(size_t mailbox, const String& reason) {
  {
    std::lock_guard lock(mutex_);
    polled_[mailbox] = true;
    TIdMailboxFigures& f = figures_[mailbox];
    f.Fresh = false;
    f.Error = u"The server refused a connection of its own for " + f.Mailbox + u" (" +
              Trim(reason) + u"); it is read by STATUS every " +
              IntToStr(static_cast<int64_t>(std::max(settings_.PollIntervalMs, 1000) / 1000)) +
              u" s instead.";
  }
  ++polledGeneration_;
  // The first session, idling, takes the mailbox at the next look.
  lookAgain_.Give();
  Report(false);
}

void TIdMailboxWatch::Fail(std::exception_ptr error, const String& text) {
  stop_.store(true);
  stopSignal_.Stop();
  std::lock_guard lock(mutex_);
  if (reportError_) return;
  for (TIdMailboxFigures& f : figures_) {
    f.Fresh = false;
    f.Error = text;
  }
  ReportLocked(false);
  if (!reportError_) reportError_ = std::move(error);
}

void TIdMailboxWatch::SetFigures(size_t mailbox, int64_t messages, int64_t unseen) {
  std::lock_guard lock(mutex_);
  TIdMailboxFigures& f = figures_[mailbox];
  if (messages >= 0) f.Messages = messages;
  f.Unseen = unseen;
  f.Fresh = true;
  f.Error.clear();
}

void TIdMailboxWatch::Report(bool force) {
  std::lock_guard lock(mutex_);
  ReportLocked(force);
}

void TIdMailboxWatch::ReportLocked(bool force) {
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
    // The caller's own failure ends the watch: Run closes the sessions and raises it.
    reportError_ = std::current_exception();
    stop_.store(true);
    stopSignal_.Stop();
  }
}

void TIdMailboxWatch::MarkStale(const std::vector<size_t>& mailboxes, const String& error) {
  std::lock_guard lock(mutex_);
  for (size_t i : mailboxes) {
    figures_[i].Fresh = false;
    figures_[i].Error = error;
  }
}

void TIdMailboxWatch::MarkAllStale(const String& error) {
  std::lock_guard lock(mutex_);
  for (TIdMailboxFigures& f : figures_) {
    f.Fresh = false;
    f.Error = error;
  }
}

void TIdMailboxWatch::ReportNewMailLocked(const TIdNewMailChange& change) {
  if (reportError_ || !settings_.NewMail) return;
  try {
    settings_.NewMail(change);
  } catch (...) {
    reportError_ = std::current_exception();
    stop_.store(true);
    stopSignal_.Stop();
  }
}

bool TIdMailboxWatch::WaitOrStop(TIdClockWake& wake, int32_t ms) {
  // The boot-time timer ends the wait at its end counted with the time of a suspend (at the
  // resume, after a longer one), the monotonic limit where the system gave no timer; the stop
  // ends it at once, and the other wakes only look again.
  wake.ArmTimer(ms);
  const auto until = steady_clock::now() + milliseconds(ms);
  while (!stop_.load()) {
    const int32_t left = MillisecondsUntil(until);
    if (left == 0) return true;
    (void)LookAtSocket(-1, 0, left, &stopSignal_, wake.Handle());
    if ((wake.Take() & cwTimer) != 0) return true;
  }
  return false;
}

}  // namespace idimap
