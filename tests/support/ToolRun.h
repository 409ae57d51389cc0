// A program run to its end for a test: its standard input from a text, its standard output and
// standard error collected apart (through files, so neither can block the other), its exit status,
// and a deadline after which it is killed, so that a hang fails the test instead of holding it.
//
//   const idtest::ToolRun run = idtest::RunToEnd({ID_INBOX_COUNT, "--help"}, "");
//   EXPECT_EQ(run.exitStatus, 0);
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace idtest {

struct ToolRun {
  // -1 when it did not exit by itself (ended by a signal, or killed at the deadline).
  int exitStatus = -1;
  std::string out;
  std::string err;
  bool killedAtDeadline = false;
  std::chrono::steady_clock::duration took{};
};

// Runs argv (argv[0] the program's path) with input on standard input. env holds NAME=VALUE
// entries that replace the inherited ones of the same names.
ToolRun RunToEnd(const std::vector<std::string>& argv, const std::string& input,
                 const std::vector<std::string>& env = {},
                 std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace idtest
