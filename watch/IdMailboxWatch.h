/// \file
/// A watch over one account: one session, several mailboxes, every change reported, and a
/// figure that is never stale without saying so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "platform/io/IdIOHandler.h"
#include "platform/net/IdStopSignal.h"

namespace idimap {

/// The server refused a watched mailbox (SELECT or STATUS): no reconnect mends it. Its text
/// names the mailbox and gives the server's words.
ID_DECLARE_EXCEPTION(EIdWatchMailboxRefused, EIdReplyIMAP4Error);

/// What a watch knows of one mailbox.
struct TIdMailboxFigures {
  /// The mailbox, as the caller named it.
  String Mailbox;
  /// Messages in it; -1 while not known.
  int64_t Messages = -1;
  /// Messages without the \\Seen flag; -1 while not known.
  int64_t Unseen = -1;
  /// False while the figures may be out of date: before the first session, and from the moment
  /// a connection is lost until a new session has read them again.
  bool Fresh = false;
  /// Why the figures are stale (the error of the lost connection); empty when fresh.
  String Error;
};

/// How a session of the watch learns of changes.
enum TIdWatchKind : uint8_t {
  wkNotify,  ///< NOTIFY: every mailbox pushed on one connection
  wkIdle,    ///< IDLE on the first mailbox, the others by STATUS at each wake-up
  wkPoll,    ///< NOOP and STATUS every PollIntervalMs
};

/// The machine's clocks at one moment, each from its own origin: the watch compares how far each
/// moved across a wait to find a suspend or a wall clock that was set.
struct TIdWatchClockReadings {
  /// CLOCK_BOOTTIME: runs on while the machine is suspended.
  std::chrono::milliseconds Boot{0};
  /// CLOCK_MONOTONIC: stands still while the machine is suspended, and is never set.
  std::chrono::milliseconds Monotonic{0};
  /// CLOCK_REALTIME: the wall clock, which may be set.
  std::chrono::milliseconds Wall{0};
};

/// The machine's clocks, as the watch reads them by default.
TIdWatchClockReadings MachineClockReadings();

/// What a watch connects to and how it behaves.
///
/// Liveness. A connection can die without a word: its packets dropped on the way (no FIN, no
/// RST), or the server's process stopped while its kernel still answers TCP keepalive. So the
/// watch asks for a sign of life itself and never lets a wait for the server outlast LivenessMs
/// since the last one. The liveness splits into a probe interval and an answer deadline: the
/// deadline is a third of LivenessMs, at most 10 s (an IMAP server answers DONE or NOOP in
/// milliseconds; a slow link still gets seconds), and after LivenessMs minus the deadline of
/// silence the watch probes: it ends IDLE with DONE and begins it again (RFC 2177 allows any
/// renewal sooner than 29 minutes), or, without IDLE, sends NOOP. The answer must come within
/// the deadline, every other answer within LivenessMs of the line before it; otherwise the
/// figures are stale. With the default of 30 s that is a probe every 20 s, 3 a minute, each
/// "DONE", its tagged OK, "IDLE" and "+ idling": about 90 bytes of IMAP in 4 TLS records (some
/// 200 bytes of TLS) and one wake-up of the watch per probe.
struct TIdMailboxWatchSettings {
  /// The server, over implicit TLS (or over the Transport's own kind of connection).
  String Host;
  /// Its port.
  uint16_t Port = 993;
  /// The user name.
  String Username;
  /// The password or token, asked for at every login (so a token helper or a keyring is asked
  /// again after a reconnect). Raising ends that attempt as a lost connection does.
  std::function<String()> Secret;
  /// Sets the client up before each session (authentication method, SASL mechanisms, ID); the
  /// password from Secret is already in Password. May be empty.
  std::function<void(TIdIMAP4&)> Configure;
  /// The mailboxes to watch, the first one selected; INBOX when empty.
  std::vector<String> Mailboxes;
  /// Polling interval where the server offers neither NOTIFY nor IDLE; also how often a NOTIFY
  /// session without IDLE sends NOOP, which brings the selected mailbox's changes (Dovecot holds
  /// them until a command runs). The liveness probes come in between when they are due sooner.
  int32_t PollIntervalMs = 60000;
  /// IDLE is ended and started again at least this often (RFC 2177 allows 29 minutes; NAT boxes
  /// drop idle connections after about 15); the liveness probes renew it sooner.
  int32_t IdleRenewalMs = 600000;
  /// The connect deadline; also the longest wait of the TLS handshake, the greeting and the
  /// login (when shorter than ReadDeadlineMarginMs).
  int32_t ConnectTimeoutMs = 30000;
  /// How much longer than IdleRenewalMs an idling session may hear nothing (IDLE's read
  /// deadline, which also bounds the answer to DONE), and how long any other answer may take,
  /// before the connection counts as lost; LivenessMs bounds both as well. At least 500 ms.
  int32_t ReadDeadlineMarginMs = 30000;
  /// The longest the figures stay fresh after the server's last sign of life on a connection
  /// that has gone silent (see Liveness above): the probes and every wait for an answer follow
  /// from it. At least 1000.
  int32_t LivenessMs = 30000;
  /// Whether NOTIFY may be used where the server lists it (inside IDLE where UseIdle allows).
  bool UseNotify = true;
  /// Whether IDLE may be used where the server lists it.
  bool UseIdle = true;
  /// Reconnect back-off: 1 s, doubled up to this, with jitter.
  int32_t MaxBackoffMs = 60000;
  /// A session whose figures stayed fresh this long starts the back-off again from 1 s; after a
  /// shorter one it goes on doubling, so that a server that drops every session soon after the
  /// login sees a few logins a minute, not one a second.
  int32_t StableSessionMs = 60000;
  /// Makes the transport of each session; the watch gives it Host and Port, and implicit TLS
  /// when it is TLS-capable; a socket handler also the connect deadline, keepalive and the
  /// watch's stop. Empty: the OpenSSL TLS handler. A test hands over a handler to a scripted
  /// server, or a memory transport.
  std::function<std::unique_ptr<TIdIOHandler>()> Transport;
  /// Reads the clocks at each look of a wait: the boot-time clock moving ahead of the monotonic
  /// one by more than a second (the machine was suspended), or the wall clock moving 30 s more
  /// or less than the monotonic one (the machine slept, or its time was set), ends the session
  /// at once, and the watch connects again. Empty: MachineClockReadings. A test moves them.
  std::function<TIdWatchClockReadings()> Clocks;
};

/// One account watched over one session at a time: NOTIFY where the server lists it, else IDLE,
/// else polling; a lost connection (close, reset, time-out, unexpected BYE, no sign of life within
/// LivenessMs, a suspend, a jump of the wall clock) is reported at once as stale figures, then the
/// watch reconnects with back-off and reports fresh figures when it is back. Knows no terminal and
/// no window.
class TIdMailboxWatch {
 public:
  /// Called with the figures of every watched mailbox, in the order of Mailboxes, at the start
  /// of each session and whenever one of them changes (messages, unseen, freshness), on the
  /// thread of Run. What it raises ends the watch: Run logs out and raises it.
  using TReport = std::function<void(const std::vector<TIdMailboxFigures>& AFigures)>;

  /// A watch that has not started: every mailbox unknown and stale.
  TIdMailboxWatch(TIdMailboxWatchSettings settings, TReport report);
  /// Nothing to release beyond the members: Run has closed its session before it returns.
  ~TIdMailboxWatch();
  TIdMailboxWatch(const TIdMailboxWatch&) = delete;
  TIdMailboxWatch& operator=(const TIdMailboxWatch&) = delete;

  /// Watches until Stop: connects, reports, waits for changes, reconnects after a loss. Ends
  /// cleanly (DONE, LOGOUT, the connection closed). Raises only for what no reconnect can mend,
  /// after reporting every mailbox stale with its text: a refused login (EIdReplyIMAP4Error, or
  /// the SASL list's error), a refused mailbox (EIdWatchMailboxRefused with the server's answer);
  /// and what the report itself raised. Settings without a host or a port raise EIdException
  /// at once.
  void Run();
  /// Asks Run to end within about a second, whatever the server does: a wait of the session
  /// wakes (a connect, the TLS handshake, the greeting, a command's answer), DONE and LOGOUT
  /// are still tried within what is left of a grace of one second, then the connection is
  /// closed; the waits of IDLE, of a poll and of the back-off end within a tenth of a second.
  /// Final: a later Run returns at once. Safe from a signal handler and from another thread.
  void Stop() noexcept {
    stop_.store(true);
    stopSignal_.Stop();
  }
  /// How the current (or last) session learns of changes. Safe from another thread.
  TIdWatchKind Kind() const { return kind_; }

 private:
  /// One connection, from connect to close: lives in the source.
  class TSession;

  /// Calls the report when the figures differ from those reported last, or always with force.
  void Report(bool force);
  /// Every mailbox stale with the error; the figures stay as they were.
  void MarkStale(const String& error);
  /// Waits ms or until Stop; false when stopped.
  bool WaitOrStop(int32_t ms);

  TIdMailboxWatchSettings settings_;
  TReport report_;
  std::atomic<bool> stop_{false};
  /// What ends the waits of every session's socket once stopped.
  TIdStopSignal stopSignal_;
  std::atomic<TIdWatchKind> kind_{wkPoll};
  /// What the watch knows now, in the order of the mailboxes.
  std::vector<TIdMailboxFigures> figures_;
  /// What the report was last given; empty before the first report.
  std::vector<TIdMailboxFigures> reported_;
  /// What the report raised: Run stops and raises it.
  std::exception_ptr reportError_;
};

}  // namespace idimap
