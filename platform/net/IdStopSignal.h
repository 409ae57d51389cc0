/// \file
/// A stop that every wait of the sockets heeds: what lets a program end its connections at once
/// (from a signal handler, say) whatever the peer does or does not send.
#pragma once

#include <atomic>
#include <cstdint>

namespace idimap {

/// Once Stop has been called, every wait of the socket handlers that share this signal wakes,
/// and from then on each wait ends at the latest GraceMs after the stop, the socket error for
/// ECANCELED ("Operation canceled") ending it. What needs no wait goes on: within the grace a
/// client can still send its goodbye and read a prompt answer. A look for input (LookAtSocket,
/// a handler's CanRead) ends at the stop itself, so that its caller learns of the stop at once.
class TIdStopSignal {
 public:
  /// A signal not given yet, whose waits end graceMs (0 or more) after the stop.
  explicit TIdStopSignal(int32_t graceMs);
  ~TIdStopSignal();
  TIdStopSignal(const TIdStopSignal&) = delete;
  TIdStopSignal& operator=(const TIdStopSignal&) = delete;

  /// Gives the signal; the grace runs from the first call. Safe from a signal handler (a
  /// monotonic clock, lock-free atomics and one write) and from any thread; keeps errno.
  void Stop() noexcept;
  /// Whether Stop has been called.
  bool Stopped() const noexcept { return stoppedAtNs_.load() >= 0; }
  /// What a wait may still take: -1 before the stop (no limit of the signal's own), then the
  /// milliseconds left of the grace, 0 once it is over.
  int GraceLeftMs() const noexcept;
  /// A descriptor that becomes readable at the stop, for poll() beside a socket; -1 when the
  /// system gave none, and the waits then look at Stopped every tenth of a second instead.
  int Handle() const noexcept { return fd_; }

 private:
  int32_t graceMs_;
  int fd_;
  std::atomic<int64_t> stoppedAtNs_{-1};  ///< CLOCK_MONOTONIC at the first Stop, -1 before
  static_assert(std::atomic<int64_t>::is_always_lock_free);
};

/// Waits with poll() at most timeoutMs (-1: no limit) for events on the socket fd, heeding stop
/// (may be null) as TIdStopSignal says. Gives 1 when the events (or a hang-up, or an error) came,
/// 0 when the time ran out, and -1 with errno otherwise: ECANCELED when the grace after a stop is
/// over, or poll's error. An interrupted poll is taken up again.
int PollSocket(int fd, short events, int timeoutMs, const TIdStopSignal* stop);

/// A look for events on the socket fd (-1: none, a wait for the stop and wake alone) of at most
/// timeoutMs (-1: no limit): as PollSocket, but the stop ends it at once instead of after the
/// grace, and so does wake, a descriptor of the caller's (-1: none) once it is readable. Gives 1
/// when the events (or a hang-up, or an error) came, 0 when the time ran out, the stop was given
/// (before the look or during it) or wake became readable while fd had none of them, and -1 with
/// poll's errno otherwise. What made wake readable stays for the caller to take: a look over a
/// wake that is never taken ends at once every time. A caller that waits for input, for its own
/// events and for the stop at once needs no periodic look.
int LookAtSocket(int fd, short events, int timeoutMs, const TIdStopSignal* stop, int wake);

}  // namespace idimap
