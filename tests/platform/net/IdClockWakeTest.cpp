// What wakes a thread's waits when the clocks may have moved: the boot-time timer a wait arms,
// and the word that wakes every thread once each time; Take quiets a wake for its own thread
// alone. (The wall clock's timer needs a clock that is set, which a test must not do to the
// machine.)
#include "platform/net/IdClockWake.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>

using namespace idimap;

namespace {

// Whether the descriptor is readable within milliseconds.
bool Readable(int fd, int milliseconds) {
  pollfd polled{fd, POLLIN, 0};
  return poll(&polled, 1, milliseconds) == 1;
}

// Far beyond what any timer of these tests takes: only a wake that never comes reaches it.
constexpr int kBoundMs = 10000;

TEST(IdClockWakeTest, ANewWakeIsQuiet) {
  TIdWakeWord word;
  TIdClockWake wake(&word);
  ASSERT_GE(wake.Handle(), 0);
  EXPECT_FALSE(Readable(wake.Handle(), 50));
  EXPECT_EQ(wake.Take(), cwNothing);
}

// The timer wakes the wait it was armed for, and Take quiets it; arming it again replaces what
// was armed, so a wait that ended before its timer is not woken later by it.
TEST(IdClockWakeTest, TheTimerWakesOnceAndArmingAgainReplacesIt) {
  TIdClockWake wake;
  wake.ArmTimer(20);
  ASSERT_TRUE(Readable(wake.Handle(), kBoundMs));
  EXPECT_EQ(wake.Take(), cwTimer);
  EXPECT_FALSE(Readable(wake.Handle(), 0));
  wake.ArmTimer(20);
  wake.ArmTimer(600000);
  EXPECT_FALSE(Readable(wake.Handle(), 200));
  EXPECT_EQ(wake.Take(), cwNothing);
}

// Each word wakes every wake that hears it, once: one thread taking it leaves the others woken,
// and the next word wakes them all again.
TEST(IdClockWakeTest, TheWordWakesEveryWakeOnceEachTime) {
  TIdWakeWord word;
  TIdClockWake first(&word);
  TIdClockWake second(&word);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    errno = EINTR;
    word.Give();
    EXPECT_EQ(errno, EINTR) << "Give changed errno";
    ASSERT_TRUE(Readable(first.Handle(), kBoundMs));
    EXPECT_EQ(first.Take(), cwWord);
    EXPECT_FALSE(Readable(first.Handle(), 0));
    ASSERT_TRUE(Readable(second.Handle(), 0)) << "taken by the first for the second too";
    EXPECT_EQ(second.Take(), cwWord);
    EXPECT_FALSE(Readable(second.Handle(), 0));
  }
}

// The word and the timer together: Take gives both reasons at once.
TEST(IdClockWakeTest, TakeGivesEveryReason) {
  TIdWakeWord word;
  TIdClockWake wake(&word);
  wake.ArmTimer(1);
  word.Give();
  ASSERT_TRUE(Readable(wake.Handle(), kBoundMs));
  // The timer may run out a moment after the word.
  uint8_t reasons = wake.Take();
  if ((reasons & cwTimer) == 0 && Readable(wake.Handle(), kBoundMs)) reasons |= wake.Take();
  EXPECT_EQ(reasons, cwTimer | cwWord);
  EXPECT_FALSE(Readable(wake.Handle(), 0));
}

}  // namespace
