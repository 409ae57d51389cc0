#include "IdClockWake.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace idimap {

namespace {

/// How far ahead the wall-clock timer is set: it exists only to be cancelled, and one that runs
/// out after a year of a steady clock merely wakes once and is set again.
constexpr time_t WallWatchSeconds = 365 * 24 * 3600;

void CloseIfOpen(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

/// Adds fd to the epoll set, its reason as the event's data; false when it could not.
bool Listen(int epoll, int fd, uint32_t events, TIdClockWakeReason reason) noexcept {
  epoll_event event{};
  event.events = events;
  event.data.u32 = reason;
  return fd >= 0 && ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

/// Reads a timer's expiries (or its cancellation) so that it is quiet again.
void Drain(int timer) noexcept {
  uint64_t expiries = 0;
  (void)!::read(timer, &expiries, sizeof expiries);
}

}  // namespace

TIdWakeWord::TIdWakeWord() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TIdWakeWord::~TIdWakeWord() {
  CloseIfOpen(fd_);
}

void TIdWakeWord::Give() noexcept {
  if (fd_ < 0) return;
  const int savedErrno = errno;
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
  errno = savedErrno;
}

TIdClockWake::TIdClockWake(const TIdWakeWord* word)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      timer_(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
      wall_(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (epoll_ < 0) return;
  Listen(epoll_, timer_, EPOLLIN, cwTimer);
  if (Listen(epoll_, wall_, EPOLLIN, cwClocks)) WatchWallClock();
  // The word is never read, so it stays readable: only each new write is an event.
  if (word != nullptr) Listen(epoll_, word->Handle(), EPOLLIN | EPOLLET, cwWord);
}

TIdClockWake::~TIdClockWake() {
  CloseIfOpen(epoll_);
  CloseIfOpen(timer_);
  CloseIfOpen(wall_);
}

void TIdClockWake::ArmTimer(int32_t milliseconds) noexcept {
  if (timer_ < 0) return;
  const int32_t ms = milliseconds > 0 ? milliseconds : 1;
  itimerspec due{};
  due.it_value.tv_sec = ms / 1000;
  due.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  // Setting a timer also clears the expiries it had.
  (void)::timerfd_settime(timer_, 0, &due, nullptr);
}

uint8_t TIdClockWake::Take() noexcept {
  if (epoll_ < 0) return cwNothing;
  epoll_event events[3];
  int count = 0;
  do {
    count = ::epoll_wait(epoll_, events, 3, 0);
  } while (count < 0 && errno == EINTR);
  uint8_t reasons = cwNothing;
  for (int i = 0; i < count; ++i) {
    const auto reason = static_cast<TIdClockWakeReason>(events[i].data.u32);
    reasons |= reason;
    if (reason == cwTimer) Drain(timer_);
    if (reason == cwClocks) {
      Drain(wall_);
      WatchWallClock();
    }
  }
  return reasons;
}

void TIdClockWake::WatchWallClock() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  itimerspec due{};
  due.it_value.tv_sec = now.tv_sec + WallWatchSeconds;
  (void)::timerfd_settime(wall_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due, nullptr);
}

}  // namespace idimap
