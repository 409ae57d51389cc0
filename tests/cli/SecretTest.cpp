// The password command: the first line it prints as soon as it is there, its failures named
// without what it printed, a line that cannot be sent refused, and no command that holds the tool
// past its time-out.
#include "Secret.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace inboxcount {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A generous bound for each run: a command that hangs would otherwise hold the call for its 60 s.
constexpr auto Bound = seconds(10);

// What RunPasswordCommand gave: the secret, or the error's text.
struct Outcome {
  std::string secret;
  std::string error;
  Clock::duration took{};
};

Outcome RunCommand(const std::string& command, seconds timeout = seconds(30),
                   const std::atomic<bool>& stop = std::atomic<bool>{false}) {
  Outcome outcome;
  const auto start = Clock::now();
  try {
    outcome.secret = RunPasswordCommand(command, "password", timeout, stop);
  } catch (const SecretError& error) {
    outcome.error = error.what();
  }
  outcome.took = Clock::now() - start;
  return outcome;
}

std::string Named(const std::string& command) {
  return "the password command \"" + command + "\"";
}

TEST(SecretTest, PasswordCommands) {
  struct Row {
    std::string command;
    seconds timeout;
    std::string secret;  // or, when empty, the error after the command's name
    std::string error;
  } rows[] = {
      {"echo pw", seconds(30), "pw", ""},
      {"printf pw", seconds(30), "pw", ""},
      {"printf 'pw\\r\\n'", seconds(30), "pw", ""},
      {"printf 'pw\\nmore\\n'", seconds(30), "pw", ""},
      {"printf 'p w\\t\\033x\\n'", seconds(30), "p w\t\033x", ""},
      // Taken at once, the command ended: no wait for it to end by itself. (A sleep that a shell
      // ended under it leaves behind gets no standard error: it would hold the test's.)
      {"echo pw; sleep 60 2>/dev/null", seconds(30), "pw", ""},
      {"echo pw; exec sleep 60", seconds(30), "pw", ""},
      {"trap '' TERM; echo pw; exec sleep 60", seconds(30), "pw", ""},
      {"yes pw", seconds(30), "pw", ""},
      {"echo pw; head -c 10000000 /dev/zero", seconds(30), "pw", ""},
      {"exec >&-; sleep 60 2>/dev/null", seconds(30), "", " printed no password"},
      // A failure right after the line still refuses it.
      {"printf 'pw\\n'; exit 3", seconds(30), "", " failed with exit status 3"},
      {"exit 3", seconds(30), "", " failed with exit status 3"},
      {"kill -9 $$", seconds(30), "", " was ended by signal 9"},
      {"printf '\\n'", seconds(30), "", " printed no password"},
      {"true", seconds(30), "", " printed no password"},
      {"printf 'a\\0b\\n'", seconds(30), "",
       " printed a password that holds a NUL character, which cannot be sent"},
      {"printf 'a\\rb\\n'", seconds(30), "",
       " printed a password that holds a CR character, which cannot be sent"},
      {"printf '\\0\\r\\n'", seconds(30), "",
       " printed a password that holds a NUL character, which cannot be sent"},
      // Nothing whole before the time-out: ended, and named.
      {"sleep 60 2>/dev/null", seconds(1), "", " printed no password within 1 second"},
      {"printf pw; sleep 60 2>/dev/null", seconds(2), "", " printed no password within 2 seconds"},
      // A line too long to be a password is refused, not cut.
      {"head -c 100000 /dev/zero | tr '\\0' a", seconds(30), "",
       " printed a first line longer than 65536 bytes"},
      {"cat /dev/zero", seconds(30), "", " printed a first line longer than 65536 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const Outcome outcome = RunCommand(row.command, row.timeout);
    EXPECT_EQ(outcome.secret, row.secret);
    EXPECT_EQ(outcome.error, row.error.empty() ? "" : Named(row.command) + row.error);
    EXPECT_LT(outcome.took, Bound);
  }
}

// The direct child is ended and waited for; what it left running in the background is not the
// tool's to end.
TEST(SecretTest, EndsTheCommandButNotWhatItStartedInTheBackground) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string self = (dir / ("secret-test-self-" + std::to_string(getpid()))).string();
  const std::string helper = (dir / ("secret-test-helper-" + std::to_string(getpid()))).string();
  const Outcome outcome = RunCommand("sleep 30 & echo $! > '" + helper + "'; echo $$ > '" + self +
                                     "'; echo pw; exec sleep 60");
  EXPECT_EQ(outcome.secret, "pw");
  EXPECT_EQ(outcome.error, "");
  EXPECT_LT(outcome.took, Bound);
  pid_t selfPid = 0, helperPid = 0;
  std::ifstream(self) >> selfPid;
  std::ifstream(helper) >> helperPid;
  std::filesystem::remove(self);
  std::filesystem::remove(helper);
  ASSERT_GT(selfPid, 0);
  ASSERT_GT(helperPid, 0);
  EXPECT_NE(kill(selfPid, 0), 0) << "the command is gone and reaped";
  EXPECT_EQ(kill(helperPid, 0), 0) << "the helper still runs";
  kill(helperPid, SIGKILL);
}

TEST(SecretTest, StopEndsTheCommand) {
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
  });
  const Outcome outcome = RunCommand("exec sleep 60", seconds(30), stop);
  stopper.join();
  EXPECT_EQ(outcome.error, Named("exec sleep 60") + " was stopped");
  EXPECT_LT(outcome.took, Bound);
}

TEST(SecretTest, NulAndCrCannotBeSent) {
  struct Row {
    std::string secret;
    const char* character;
  } rows[] = {
      {"plain", nullptr},    {"with space\tand tab", nullptr},
      {"\xc3\xbc", nullptr}, {{"a\0b", 3}, "NUL"},
      {"a\rb", "CR"},        {"\r", "CR"},
      {{"\r\0", 2}, "NUL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secret);
    const char* character = UnsendableCharacter(row.secret);
    if (row.character == nullptr) {
      EXPECT_EQ(character, nullptr);
    } else {
      ASSERT_NE(character, nullptr);
      EXPECT_STREQ(character, row.character);
    }
  }
}

}  // namespace
}  // namespace inboxcount
