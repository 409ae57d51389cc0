// The stop every socket wait heeds: a wait wakes at the stop, input within the grace still
// counts, and past the grace the wait ends with ECANCELED.
#include "platform/net/IdStopSignal.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

}  // namespace
