#include "Secret.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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

  void Terminate() const {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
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

// The most of the first line that is kept; the rest of the output is read and dropped.
constexpr size_t MaxLine = 64 * 1024;

std::string Named(const std::string& command) {
  return "the password command \"" + command + "\"";
}

// Reads the command's output up to its end, or up to a quiet moment after the command has
// exited (a helper it left running may hold the pipe open), and keeps the first line. Gives the
// command's wait status, or nothing when stop turned true first.
std::optional<int> ReadFirstLine(int fd, Child& child, const std::atomic<bool>& stop,
                                 std::string& line) {
  bool lineEnded = false;
  char buffer[4096];
  for (;;) {
    if (stop.load()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (const std::optional<int> status = child.Exited()) return status;
      continue;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !lineEnded; ++i) {
      if (buffer[i] == '\n') {
        lineEnded = true;
      } else if (line.size() < MaxLine) {
        line += buffer[i];
      }
    }
  }
  return child.Wait();
}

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

std::string RunPasswordCommand(const std::string& command, const char* what,
                               const std::atomic<bool>& stop) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw SecretError(Named(command) + " cannot be started: " + std::strerror(errno));
  }
  Descriptor readEnd(ends[0]), writeEnd(ends[1]);
  Child child(StartShell(command, writeEnd.get()));
  writeEnd.Close();

  std::string line;
  const std::optional<int> ended = ReadFirstLine(readEnd.get(), child, stop, line);
  if (!ended) {
    child.Terminate();
    child.Wait();
    throw SecretError(Named(command) + " was stopped");
  }
  RequireSuccess(command, *ended);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw SecretError(Named(command) + " printed no " + what);
  return line;
}

}  // namespace inboxcount
