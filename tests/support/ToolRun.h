// A program run for a test, either to its end or in the background.
//
// RunToEnd: its standard input from a text, its standard output and standard error collected apart
// (through files, so neither can block the other), its exit status, and a deadline after which it
// is killed, so that a hang fails the test instead of holding it.
//
//   const idtest::ToolRun run = idtest::RunToEnd({ID_INBOX_COUNT, "--help"}, "");
//   EXPECT_EQ(run.exitStatus, 0);
//
// RunningTool: a long-running program (a watch) whose standard output is read line by line as it
// comes, sent signals, and waited for with a bound; killed if a test leaves it running.
//
//   idtest::RunningTool tool({.args = {ID_INBOX_COUNT, "--watch", ...}, .input = "secret\n"});
//   ASSERT_TRUE(tool.NextLine()) << tool.Err();
//   EXPECT_EQ(tool.Stop(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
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

class RunningTool {
 public:
  using Clock = std::chrono::steady_clock;

  // Where standard output goes.
  enum class Output {
    Pipe,     // a pipe the test reads and may close
    DevFull,  // /dev/full: every write fails with ENOSPC, and poll reports nothing
  };
  // Where standard error goes.
  enum class Errors {
    ToFile,    // a file of its own, read with Err()
    OnOutput,  // the pipe of standard output, as polybar runs a script
  };
  struct Launch {
    std::vector<std::string> args;  // args[0] the program's path
    // NAME=VALUE entries that replace the inherited ones of the same names.
    std::vector<std::string> env{};
    std::string input{};
    Output output = Output::Pipe;
    Errors errors = Errors::ToFile;
    // Signals the program inherits ignored (SIGPIPE from a bar, SIGHUP from nohup); SIGPIPE,
    // SIGHUP, SIGINT and SIGTERM otherwise start with their default action, and none is blocked.
    std::vector<int> ignored{};
  };

  explicit RunningTool(const Launch& launch);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  // The next line of standard output without its LF; nothing at its end, when it is closed or
  // when none comes within the bound.
  std::optional<std::string> NextLine(Clock::duration bound = std::chrono::seconds(20));
  // Lines until one that the predicate accepts; nothing when none comes within the bound.
  template <typename Predicate>
  std::optional<std::string> LineWhere(Predicate accept,
                                       Clock::duration bound = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      const std::optional<std::string> line = NextLine(deadline - Clock::now());
      if (!line) return std::nullopt;
      if (accept(*line)) return line;
    }
    return std::nullopt;
  }
  // The first count lines, each within the bound; fewer when the program stops writing.
  std::vector<std::string> Lines(size_t count, Clock::duration bound = std::chrono::seconds(20));
  // What a bar does when it ends: it closes the pipe it reads.
  void CloseOutput();
  // Sends the signal while the program has not been waited for.
  void Signal(int signal) const;
  // The exit status once the program has ended within the bound, the output left read; -1 when
  // it did not exit by itself or is still running (then the destructor kills it).
  int Exit(Clock::duration bound = std::chrono::seconds(20));
  // SIGTERM, then Exit within the bound.
  int Stop(Clock::duration bound = std::chrono::seconds(20));
  // Whether the program still runs after the given time.
  bool RunsAfter(Clock::duration wait) const;
  // Every line of standard output read so far, each with its LF.
  const std::string& Out() const { return out_; }
  // What the program wrote on standard error (with Errors::ToFile).
  std::string Err() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::string buffer_;
  std::string out_;
};

}  // namespace idtest
