/// \file
/// What wakes a wait when the machine's clocks may have moved: a resume from suspend, a wall
/// clock that is set, or the program's own word. A descriptor for poll() beside a socket, so that
/// a program that must react to a suspend needs no periodic look at its clocks.
#pragma once

#include <cstdint>

namespace idimap {

/// A word that wakes, each time it is given, the waits of every TIdClockWake that hears it, each
/// of them once (an eventfd written and never read, heard edge by edge).
class TIdWakeWord {
 public:
  /// A word not given yet.
  TIdWakeWord();
  ~TIdWakeWord();
  TIdWakeWord(const TIdWakeWord&) = delete;
  TIdWakeWord& operator=(const TIdWakeWord&) = delete;

  /// Gives the word. Safe from a signal handler (one write) and from any thread; keeps errno.
  void Give() noexcept;
  /// The descriptor that TIdClockWake hears; -1 when the system gave none (Give then does
  /// nothing).
  int Handle() const noexcept { return fd_; }

 private:
  int fd_;
};

/// What woke a TIdClockWake, as Take gives it: a set of these bits.
enum TIdClockWakeReason : uint8_t {
  cwNothing = 0,  ///< nothing woke it
  cwTimer = 1,    ///< the boot-time timer that ArmTimer set ran out
  cwClocks = 2,   ///< the wall clock was set, or the machine resumed from suspend
  cwWord = 4,     ///< the TIdWakeWord was given
};

/// What wakes the waits of one thread when the machine's clocks may have moved, behind one
/// descriptor for poll() beside a socket (TIdIOHandlerSocket::WakeHandle, LookAtSocket):
/// - a CLOCK_REALTIME timer with TFD_TIMER_CANCEL_ON_SET, which the kernel cancels when the wall
///   clock is set and when the machine resumes from suspend (the time slept moves the wall clock
///   apart from the monotonic one);
/// - a CLOCK_BOOTTIME timer that the caller arms for the end of a wait: the boot-time clock runs
///   on while the machine sleeps, so a suspend that outlasts the wait ends it at resume, though
///   the wait's own time (monotonic) has not run out;
/// - a TIdWakeWord, given when the program's waits are to look again (it learned of a move in
///   some other way, say, or has news for one of its threads).
/// One per thread: Take quiets the descriptor for its own waits only, and the word still wakes
/// every other one.
class TIdClockWake {
 public:
  /// A wake that also hears the word (not owned; may be null, and must outlive this).
  explicit TIdClockWake(const TIdWakeWord* word = nullptr);
  ~TIdClockWake();
  TIdClockWake(const TIdClockWake&) = delete;
  TIdClockWake& operator=(const TIdClockWake&) = delete;

  /// The descriptor that becomes readable when something woke this; -1 when the system gave
  /// none, and nothing then wakes a wait before its own time.
  int Handle() const noexcept { return epoll_; }
  /// Arms the boot-time timer to run out milliseconds from now (at least 1), replacing what was
  /// armed; the timer's descriptor is quiet again until then.
  void ArmTimer(int32_t milliseconds) noexcept;
  /// Takes what woke this, so that the descriptor is quiet again, and watches the wall clock
  /// anew after it was set; gives the reasons (cwNothing when nothing had woken it).
  uint8_t Take() noexcept;

 private:
  void WatchWallClock() noexcept;

  int epoll_ = -1;
  int timer_ = -1;
  int wall_ = -1;
};

}  // namespace idimap
