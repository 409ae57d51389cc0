#include "Secret.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

extern char** environ;

namespace inboxcount {

namespace {

// Turns the terminal's echo off for as long as it lives (nothing to do when stdin is no tty).
class NoEcho {
 public:
  NoEcho() : active_(isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~NoEcho() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_;
};

// A descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The spawn's file actions, destroyed when they go.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single wait while the command runs: a stop is seen within it.
constexpr milliseconds Slice{20};
// Once the first line is there, how long the command may take to end, so that a failure right
// after it still refuses the line; past it the line is taken and the command ended.
constexpr milliseconds ExitGrace{500};
// How long a command has to go after SIGTERM before SIGKILL.
constexpr milliseconds EndGrace{1000};

// A child process, waited for exactly once; one that is still running when this goes is
// killed first.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Ends the child: SIGTERM, and SIGKILL when it has not gone within EndGrace.
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + EndGrace;
    while (!Exited() && Clock::now() < until) ::poll(nullptr, 0, static_cast<int>(Slice.count()));
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // The wait status once the child has ended, without waiting for it.
  std::optional<int> Exited() {
    int status = 0;
    if (pid_ <= 0) return status;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }
  // The wait status.
  int Wait() {
    int status = 0;
    if (pid_ <= 0) return status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// The longest first line taken; a longer one is refused rather than cut.
constexpr size_t MaxLine = 64 * 1024;

std::string Named(const std::string& command) {
  return "the password command \"" + command + "\"";
}

std::string InSeconds(milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The first line of the command's output as it arrives; what follows its LF is dropped.
struct FirstLine {
  std::string text;
  bool complete = false;  // its LF came, or the output ended
  bool tooLong = false;

  void Add(const char* bytes, size_t count) {
    for (size_t i = 0; i < count && !complete; ++i) {
      if (bytes[i] == '\n') {
        complete = true;
      } else if (text.size() == MaxLine) {
        tooLong = true;
        return;
      } else {
        text += bytes[i];
      }
    }
  }
};

enum class Read { Data, Quiet, End };

// Waits up to wait for output and reads what came into line.
Read ReadSome(int fd, milliseconds wait, FirstLine& line) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return Read::Quiet;
  if (ready < 0) return Read::End;
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got < 0 && errno == EINTR) return Read::Quiet;
  if (got <= 0) return Read::End;
  line.Add(buffer, static_cast<size_t>(got));
  return Read::Data;
}

// The command's run from its start to its first line, bounded by a deadline and a stop.
class CommandRun {
 public:
  CommandRun(const std::string& command, int out, milliseconds timeout,
             const std::atomic<bool>& stop, const char* what);

  // The first line, once it is complete and the command has ended well, or has run on past
  // ExitGrace (then it is ended). Raises SecretError when the command fails, is stopped, prints
  // a line longer than MaxLine or no complete line before the deadline.
  std::string FirstLineOf(int fd);

 private:
  // Raises when stop turned true or the deadline passed, after ending the command.
  void RequireTimeLeft();
  // Reads until the line is complete (its LF, the end of the output, or the command's exit with
  // nothing more in the pipe) or has grown too long.
  void ReadLine(int fd);
  // Waits up to ExitGrace for the command's end, reading on to keep its output flowing.
  std::optional<int> StatusWithinGrace(int fd);

  const std::string& command_;
  Child child_;
  const Clock::time_point deadline_;
  const milliseconds timeout_;
  const std::atomic<bool>& stop_;
  const char* what_;
  FirstLine line_;
  bool open_ = true;
  std::optional<int> status_;
};

// Starts /bin/sh -c command with its standard input /dev/null and its standard output out.
pid_t StartShell(const std::string& command, int out) {
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out, STDOUT_FILENO);
  // Nothing of the tool's own (its connection, the pipe's ends) goes to the command.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  std::string shell = "/bin/sh", dashC = "-c", text = command;
  std::vector<char*> argv{shell.data(), dashC.data(), text.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, shell.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) {
    throw SecretError(Named(command) + " cannot be started: " + std::strerror(rc));
  }
  return pid;
}

// Raises when the wait status is not a success.
void RequireSuccess(const std::string& command, int status) {
  if (WIFSIGNALED(status)) {
    throw SecretError(Named(command) + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw SecretError(Named(command) + " failed with exit status " +
                      std::to_string(WEXITSTATUS(status)));
  }
}

CommandRun::CommandRun(const std::string& command, int out, milliseconds timeout,
                       const std::atomic<bool>& stop, const char* what)
    : command_(command),
      child_(StartShell(command, out)),
      deadline_(Clock::now() + timeout),
      timeout_(timeout),
      stop_(stop),
      what_(what) {}

void CommandRun::RequireTimeLeft() {
  if (stop_.load()) {
    child_.End();
    throw SecretError(Named(command_) + " was stopped");
  }
  if (Clock::now() >= deadline_) {
    child_.End();
    throw SecretError(Named(command_) + " printed no " + what_ + " within " + InSeconds(timeout_));
  }
}

void CommandRun::ReadLine(int fd) {
  while (!line_.complete && !line_.tooLong && open_ && !status_) {
    RequireTimeLeft();
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    open_ = ReadSome(fd, std::min(left + milliseconds(1), Slice), line_) != Read::End;
    status_ = child_.Exited();
  }
  // Exited: what it wrote is in the pipe already (a helper it left running may hold the pipe
  // open, so a quiet pipe ends the line too).
  while (status_ && open_ && !line_.complete && !line_.tooLong) {
    RequireTimeLeft();
    const Read read = ReadSome(fd, milliseconds(0), line_);
    open_ = read != Read::End;
    if (read == Read::Quiet) break;
  }
  if (!open_ || status_) line_.complete = true;
}

std::optional<int> CommandRun::StatusWithinGrace(int fd) {
  const auto until = std::min(deadline_, Clock::now() + ExitGrace);
  FirstLine dropped;
  dropped.complete = true;
  while (!status_ && Clock::now() < until) {
    if (stop_.load()) RequireTimeLeft();
    if (open_) {
      open_ = ReadSome(fd, Slice, dropped) != Read::End;
    } else {
      ::poll(nullptr, 0, static_cast<int>(Slice.count()));
    }
    status_ = child_.Exited();
  }
  return status_;
}

std::string CommandRun::FirstLineOf(int fd) {
  ReadLine(fd);
  if (line_.tooLong) {
    child_.End();
    throw SecretError(Named(command_) + " printed a first line longer than " +
                      std::to_string(MaxLine) + " bytes");
  }
  if (const std::optional<int> status = StatusWithinGrace(fd)) {
    RequireSuccess(command_, *status);
  } else {
    // Still running with its line printed: the direct child is ended (what it started in the
    // background is not the tool's to end).
    child_.End();
  }
  std::string line = std::move(line_.text);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw SecretError(Named(command_) + " printed no " + what_);
  if (const char* character = UnsendableCharacter(line)) {
    throw SecretError(Named(command_) + " printed a " + what_ + " that holds a " + character +
                      " character, which cannot be sent");
  }
  return line;
}

}  // namespace

std::string ReadSecretLine(const char* prompt) {
  NoEcho noEcho;
  if (noEcho.active()) std::cerr << prompt << std::flush;
  std::string secret;
  std::getline(std::cin, secret);
  if (noEcho.active()) std::cerr << '\n';
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

const char* UnsendableCharacter(std::string_view secret) {
  if (secret.find('\0') != std::string_view::npos) return "NUL";
  if (secret.find('\r') != std::string_view::npos) return "CR";
  return nullptr;
}

std::string RunPasswordCommand(const std::string& command, const char* what, milliseconds timeout,
                               const std::atomic<bool>& stop) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw SecretError(Named(command) + " cannot be started: " + std::strerror(errno));
  }
  Descriptor readEnd(ends[0]), writeEnd(ends[1]);
  CommandRun run(command, writeEnd.get(), timeout, stop, what);
  writeEnd.Close();
  return run.FirstLineOf(readEnd.get());
}

}  // namespace inboxcount
