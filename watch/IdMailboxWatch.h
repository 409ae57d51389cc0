/// \file
/// A watch over one account: several mailboxes on one session or on a few, every change
/// reported, and a figure that is never stale without saying so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IdNewMail.h"
#include "Protocols/IdIMAP4.h"
#include "platform/io/IdIOHandler.h"
#include "platform/net/IdClockWake.h"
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
  wkIdle,    ///< IDLE: a session per mailbox up to MaxConnections, the rest by STATUS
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
/// 200 bytes of TLS) and three wake-ups of the watch per probe (its time, the OK, the "+"), the
/// only ones of a watch where nothing happens: no wait looks at anything every so often.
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
  /// The most connections the watch holds to the account at once where the server offers IDLE
  /// without NOTIFY: each of the first MaxConnections mailboxes idles on a session of its own,
  /// and the first session reads the others by STATUS every PollIntervalMs. Servers limit the
  /// connections of a user (and address): Dovecot to 10 by default, Gmail to about 15, and the
  /// user's own mail client keeps several open (Thunderbird up to 5 per account). Four leaves
  /// a mail client and a phone behind the same address their share of Dovecot's 10. At least 1.
  int32_t MaxConnections = 4;
  /// Reconnect back-off: 1 s, doubled up to this, with jitter.
  int32_t MaxBackoffMs = 60000;
  /// A session whose figures stayed fresh this long starts the back-off again from 1 s; after a
  /// shorter one it goes on doubling, so that a server that drops every session soon after the
  /// login sees a few logins a minute, not one a second.
  int32_t StableSessionMs = 60000;
  /// Makes the transport of each session; the watch gives it Host and Port, and implicit TLS
  /// when it is TLS-capable; a socket handler also the connect deadline, keepalive and the
  /// watch's stop. Empty: the OpenSSL TLS handler. A test hands over a handler to a scripted
  /// server, or a memory transport. Called on the thread of the session that connects, so from
  /// several threads at once where mailboxes have sessions of their own.
  std::function<std::unique_ptr<TIdIOHandler>()> Transport;
  /// Reads the clocks whenever a wait of a session ends or wakes: the boot-time clock moving
  /// ahead of the monotonic one by more than a second (the machine was suspended), or the wall
  /// clock moving 30 s more or less than the monotonic one (the machine slept, or its time was
  /// set), ends the session at once, and the watch connects again. The waits wake for the
  /// machine's clocks by themselves (a resume, a wall clock that is set: TIdClockWake) and at
  /// ClocksMoved, never to look every so often. Empty: MachineClockReadings. A test moves them,
  /// then calls ClocksMoved.
  std::function<TIdWatchClockReadings()> Clocks;
  /// Called with each change of a watched mailbox's messages: the unseen ones that arrived
  /// since the watch started (their From and Subject fetched by UID with BODY.PEEK, so nothing
  /// is marked seen; none reported twice, across reconnects too), those marked seen or gone,
  /// and the newest unseen ones. Called on the thread of the session that saw the change, one
  /// call at a time with the figures' report; what it raises ends the watch as the report's
  /// does. Empty (the default): nothing is fetched, and the watch's wire stays as without it.
  /// A mailbox that a session reads by STATUS beside its selected one (NOTIFY's others, those
  /// polled) is read, when its STATUS calls for it, after EXAMINE of it (read-only), after which
  /// the session selects its own mailbox again.
  TIdNewMailReport NewMail;
};

/// One account watched: NOTIFY on one session where the server lists it; else IDLE, on a session
/// per mailbox up to MaxConnections (the first session also reads the mailboxes beyond by
/// STATUS every PollIntervalMs); else polling on one session. A lost connection (close, reset,
/// time-out, unexpected BYE, no sign of life within LivenessMs, a suspend, a jump of the wall
/// clock) is reported at once as stale figures of the mailboxes that session served, and of
/// those only; then that session reconnects with a back-off of its own and reports fresh
/// figures when it is back. A connection the server refuses for its limit of connections (NO or
/// BYE before the login completes with "[LIMIT]" or "too many" in its words, or a close there
/// while another session is up) is not tried again: its mailbox is read by STATUS on the first
/// session, said once in that mailbox's stale reason. Knows no terminal and no window.
///
/// Threads. The first session runs on the thread of Run, each other one on a thread of its own
/// that Run starts and joins before it returns. The figures are kept under one mutex, and the
/// report is called under it, from the thread of the session whose figures changed: never two
/// reports at once, each with every mailbox's figures.
class TIdMailboxWatch {
 public:
  /// Called with the figures of every watched mailbox, in the order of Mailboxes, at the start
  /// of each session and whenever one of them changes (messages, unseen, freshness), on the
  /// thread of the session that changed them, one call at a time (see Threads above). What it
  /// raises ends the watch: every session logs out, and Run raises it.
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
  /// closed; the waits of IDLE, of a poll and of the back-off end at once, on every thread of
  /// the watch (the stop's descriptor wakes them: none of them looks every so often). Final: a
  /// later Run returns at once. Safe from a signal handler and from another thread.
  void Stop() noexcept {
    stop_.store(true);
    stopSignal_.Stop();
  }
  /// Says that the machine's clocks may have moved (a resume that the caller learned of in some
  /// other way, or a test that moved the Clocks of the settings): every session's wait wakes and
  /// reads the clocks at once. Safe from a signal handler and from another thread.
  void ClocksMoved() noexcept { lookAgain_.Give(); }
  /// How the current (or last) session learns of changes. Safe from another thread.
  TIdWatchKind Kind() const { return kind_; }

 private:
  /// One connection, from connect to close: lives in the source.
  class TSession;

  /// The first session's reconnect loop, on the thread of Run.
  void RunFirst();
  /// The reconnect loop of the session of one other mailbox, on a thread of its own.
  void RunPeer(size_t mailbox);
  /// Starts a session for each mailbox after the first up to MaxConnections (once); those
  /// beyond are polled.
  void StartPeers();
  /// Stops and joins the sessions of the other mailboxes.
  void EndPeers();
  /// The mailboxes of the first session: all of them until the others have sessions, then the
  /// first and the polled ones.
  std::vector<size_t> FirstMailboxes() const;
  /// A mailbox whose own connection was refused for the server's limit: polled from now on,
  /// stale with the reason until the first session has read it.
  void PollInstead(size_t mailbox, const String& reason);
  /// Ends the watch with what a session on a thread of its own cannot mend: every mailbox
  /// stale with its text, reported, and Run raises it.
  void Fail(std::exception_ptr error, const String& text);
  /// The figures of one mailbox, just read on a session that is up: fresh.
  void SetFigures(size_t mailbox, int64_t messages, int64_t unseen);
  /// Calls the report when the figures differ from those reported last, or always with force.
  void Report(bool force);
  /// Report, with mutex_ held.
  void ReportLocked(bool force);
  /// These mailboxes stale with the error; the figures stay as they were.
  void MarkStale(const std::vector<size_t>& mailboxes, const String& error);
  /// Every mailbox stale with the error.
  void MarkAllStale(const String& error);
  /// Waits ms of the boot-time clock (a suspend counts as waited) or until Stop, on the wake
  /// of the thread; false when stopped.
  bool WaitOrStop(TIdClockWake& wake, int32_t ms);
  /// Calls NewMail with the change, with mutex_ held; what it raises ends the watch.
  void ReportNewMailLocked(const TIdNewMailChange& change);

  TIdMailboxWatchSettings settings_;
  TReport report_;
  std::atomic<bool> stop_{false};
  /// What ends the waits of every session's socket once stopped.
  TIdStopSignal stopSignal_;
  /// Wakes the waits of every thread of the watch to look again: given by ClocksMoved, and when
  /// a mailbox is handed over to the first session's polling (PollInstead).
  TIdWakeWord lookAgain_;
  std::atomic<TIdWatchKind> kind_{wkPoll};
  /// What the watch knows now, in the order of the mailboxes.
  std::vector<TIdMailboxFigures> figures_;
  /// What the report was last given; empty before the first report.
  std::vector<TIdMailboxFigures> reported_;
  /// What the report raised, or what ended a session on a thread of its own for good: Run
  /// stops and raises it. Under mutex_.
  std::exception_ptr reportError_;
  /// Guards the figures, what was reported, the report's call and the plan of the sessions.
  mutable std::mutex mutex_;
  /// Per mailbox: read by STATUS on the first session (beyond MaxConnections, or refused a
  /// connection of its own). Under mutex_.
  std::vector<bool> polled_;
  /// Counts the changes of polled_, so the first session sees one without the lock.
  std::atomic<uint32_t> polledGeneration_{0};
  /// Whether the sessions of the other mailboxes have been started. Under mutex_.
  bool peersStarted_ = false;
  /// Whether the first session's figures are fresh now.
  std::atomic<bool> firstUp_{false};
  /// The sessions of the other mailboxes, each on its own thread.
  std::vector<std::thread> peers_;
  /// Per mailbox: what is known of its messages for NewMail, across sessions. Under mutex_.
  std::vector<TIdNewMailMarks> newMail_;
};

}  // namespace idimap
