#include "IdStopSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "IdDeadline.h"

namespace idimap {

namespace {

/// How often a wait looks at the signal when the system gave no descriptor for it.
constexpr int FallbackSliceMs = 100;

int64_t MonotonicNs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

/// The shorter of two waits for poll(), where -1 is no limit.
int ShorterWait(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

TIdStopSignal::TIdStopSignal(int32_t graceMs)
    : graceMs_(std::max(graceMs, 0)), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TIdStopSignal::~TIdStopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void TIdStopSignal::Stop() noexcept {
  const int savedErrno = errno;
  int64_t notYet = -1;
  if (stoppedAtNs_.compare_exchange_strong(notYet, MonotonicNs()) && fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  errno = savedErrno;
}

int TIdStopSignal::GraceLeftMs() const noexcept {
  const int64_t stoppedAt = stoppedAtNs_.load();
  if (stoppedAt < 0) return -1;
  const int64_t leftNs = stoppedAt + int64_t{graceMs_} * 1'000'000 - MonotonicNs();
  return leftNs > 0 ? static_cast<int>((leftNs + 999'999) / 1'000'000) : 0;
}

int PollSocket(int fd, short events, int timeoutMs, const TIdStopSignal* stop) {
  const TIdDeadline deadline(timeoutMs);
  for (;;) {
    int waitMs = deadline.RemainingMs();
    pollfd polled[2] = {{fd, events, 0}, {-1, POLLIN, 0}};
    if (stop != nullptr) {
      const int graceMs = stop->GraceLeftMs();
      if (graceMs == 0) {
        errno = ECANCELED;
        return -1;
      }
      waitMs = ShorterWait(waitMs, graceMs);
      // Before the stop its descriptor wakes the wait; after it, the grace limits the wait.
      if (graceMs < 0) {
        polled[1].fd = stop->Handle();
        if (polled[1].fd < 0) waitMs = ShorterWait(waitMs, FallbackSliceMs);
      }
    }
    const int ready = ::poll(polled, 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (polled[0].revents != 0) return 1;
    if (deadline.RemainingMs() == 0) return 0;
    // The stop came, or the grace or a slice ran out: look again.
  }
}

int LookAtSocket(int fd, short events, int timeoutMs, const TIdStopSignal* stop, int wake) {
  const TIdDeadline deadline(timeoutMs);
  for (;;) {
    const bool stopped = stop != nullptr && stop->Stopped();
    // Once stopped, the look takes only what the socket already has.
    int waitMs = stopped ? 0 : deadline.RemainingMs();
    pollfd polled[3] = {{fd, events, 0}, {-1, POLLIN, 0}, {wake, POLLIN, 0}};
    if (stop != nullptr && !stopped) {
      polled[1].fd = stop->Handle();
      if (polled[1].fd < 0) waitMs = ShorterWait(waitMs, FallbackSliceMs);
    }
    const int ready = ::poll(polled, 3, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (polled[0].revents != 0) return 1;
    if (stopped || polled[1].revents != 0 || polled[2].revents != 0) return 0;
    if (deadline.RemainingMs() == 0) return 0;
    // A slice ran out without a stop: look again.
  }
}

}  // namespace idimap
