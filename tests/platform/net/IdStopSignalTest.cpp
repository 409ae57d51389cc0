// The stop every socket wait heeds: a wait wakes at the stop, input within the grace still
// counts, and past the grace the wait ends with ECANCELED; a look ends at the stop itself, and at
// a wake descriptor of the caller's.
#include "platform/net/IdStopSignal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

using namespace idimap;

namespace {

using Clock = std::chrono::steady_clock;

// A connected pair of sockets, closed at the end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(IdStopSignalTest, WithoutAStopAWaitRunsToItsTimeOrItsInput) {
  SocketPair pair;
  TIdStopSignal stop(1000);
  EXPECT_EQ(PollSocket(pair.fds[0], POLLIN, 20, &stop), 0);
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
  EXPECT_EQ(PollSocket(pair.fds[0], POLLIN, -1, &stop), 1);
  EXPECT_FALSE(stop.Stopped());
  EXPECT_EQ(stop.GraceLeftMs(), -1);
}

// A wait without a time limit of its own, stopped from another thread: it wakes and ends with
// ECANCELED once the grace is over (the bound only catches a wait that ignores the stop).
TEST(IdStopSignalTest, AStopEndsAWaitWithoutLimitAfterTheGrace) {
  SocketPair pair;
  TIdStopSignal stop(200);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.Stop();
  });
  const auto began = Clock::now();
  errno = 0;
  EXPECT_EQ(PollSocket(pair.fds[0], POLLIN, -1, &stop), -1);
  EXPECT_EQ(errno, ECANCELED);
  stopper.join();
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(stop.GraceLeftMs(), 0);
}

// Within the grace input still counts: an answer that comes at once after the stop is read.
TEST(IdStopSignalTest, InputWithinTheGraceStillCounts) {
  SocketPair pair;
  TIdStopSignal stop(5000);
  stop.Stop();
  EXPECT_GT(stop.GraceLeftMs(), 0);
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
  EXPECT_EQ(PollSocket(pair.fds[0], POLLIN, -1, &stop), 1);
}

// Stop keeps errno (it runs in signal handlers) and keeps the moment of the first call.
TEST(IdStopSignalTest, StopKeepsErrnoAndTheFirstMoment) {
  TIdStopSignal stop(0);
  errno = EINTR;
  stop.Stop();
  EXPECT_EQ(errno, EINTR);
  EXPECT_TRUE(stop.Stopped());
  EXPECT_EQ(stop.GraceLeftMs(), 0);
  SocketPair pair;
  errno = 0;
  EXPECT_EQ(PollSocket(pair.fds[0], POLLIN, -1, &stop), -1);
  EXPECT_EQ(errno, ECANCELED);
}

// An eventfd for a look's wake, closed at the end.
struct WakeFd {
  WakeFd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { EXPECT_GE(fd, 0); }
  ~WakeFd() { close(fd); }
  void Give() const {
    const uint64_t one = 1;
    EXPECT_EQ(write(fd, &one, sizeof one), 8);
  }
  void Take() const {
    uint64_t count = 0;
    EXPECT_EQ(read(fd, &count, sizeof count), 8);
  }
  int fd;
};

// Gives the stop or the wake from another thread after a moment, while the test looks.
void FromAnotherThread(const std::function<void()>& give, const std::function<void()>& look) {
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    give();
  });
  look();
  giver.join();
}

// A look without a limit ends at the stop itself, giving 0, while the grace still runs (a wait
// would go on until the grace is over); one after the stop takes what the socket already has.
TEST(IdStopSignalTest, AStopEndsALookAtOnceAndALookAfterItTakesWhatIsThere) {
  SocketPair pair;
  TIdStopSignal stop(60000);
  FromAnotherThread([&] { stop.Stop(); },
                    [&] { EXPECT_EQ(LookAtSocket(pair.fds[0], POLLIN, -1, &stop, -1), 0); });
  EXPECT_GT(stop.GraceLeftMs(), 0);
  EXPECT_EQ(LookAtSocket(pair.fds[0], POLLIN, -1, &stop, -1), 0);
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
  EXPECT_EQ(LookAtSocket(pair.fds[0], POLLIN, -1, &stop, -1), 1);
  EXPECT_GT(stop.GraceLeftMs(), 0);
}

// The caller's wake ends a look, and goes on ending every look until the caller takes it; input
// that is there counts first. Without a socket a look waits for the wake (or the stop) alone.
TEST(IdStopSignalTest, TheCallersWakeEndsALookUntilItIsTaken) {
  SocketPair pair;
  TIdStopSignal stop(60000);
  WakeFd wake;
  for (const int fd : {pair.fds[0], -1}) {
    SCOPED_TRACE(fd < 0 ? "without a socket" : "on a socket");
    EXPECT_EQ(LookAtSocket(fd, POLLIN, 20, &stop, wake.fd), 0);  // its time ran out
    FromAnotherThread([&] { wake.Give(); },
                      [&] { EXPECT_EQ(LookAtSocket(fd, POLLIN, -1, &stop, wake.fd), 0); });
    EXPECT_EQ(LookAtSocket(fd, POLLIN, -1, nullptr, wake.fd), 0);  // not taken yet
    wake.Take();
  }
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
  wake.Give();
  EXPECT_EQ(LookAtSocket(pair.fds[0], POLLIN, -1, &stop, wake.fd), 1);
  EXPECT_FALSE(stop.Stopped());
}

}  // namespace
