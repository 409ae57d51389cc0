#include "notify/ClickCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace inboxcount {

namespace {

bool IsVariable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Between fork and exec only async-signal-safe calls: the parent has other threads. The command
// gets what a program started afresh expects (no signal blocked or ignored), a session of its
// own (a Ctrl-C meant for inbox-count does not reach it), and none of inbox-count's descriptors:
// standard input and output are /dev/null, since standard output is the status bar's line;
// standard error stays, for the command's own complaints.
[[noreturn]] void ExecInChild(int devNull, char* const argv[], char* const envp[]) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    signal(signal_number, SIG_DFL);
  }
  setsid();
  if (devNull >= 0) {
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
  }
  close_range(STDERR_FILENO + 1, ~0U, 0);
  execve("/bin/sh", argv, envp);
  _exit(127);
}

// Whether the child has ended and was waited for (or is no child of ours any more).
bool Waited(pid_t pid) {
  int status = 0;
  const pid_t result = ::waitpid(pid, &status, WNOHANG);
  return result == pid || (result < 0 && errno == ECHILD);
}

}  // namespace

std::vector<std::string> ClickEnvironment(char** environment, const std::string& account,
                                          const std::string& mailbox, uint32_t uid) {
  std::vector<std::string> entries;
  for (char** entry = environment; entry && *entry; ++entry) {
    if (IsVariable(*entry, kMailboxVariable) || IsVariable(*entry, kUidVariable) ||
        IsVariable(*entry, kAccountVariable)) {
      continue;
    }
    entries.emplace_back(*entry);
  }
  entries.push_back(std::string(kMailboxVariable) + "=" + mailbox.substr(0, mailbox.find('\0')));
  entries.push_back(std::string(kUidVariable) + "=" + std::to_string(uid));
  if (!account.empty()) {
    entries.push_back(std::string(kAccountVariable) + "=" + account.substr(0, account.find('\0')));
  }
  return entries;
}

TClickCommands::~TClickCommands() {
  Reap();
}

void TClickCommands::Start(const std::string& account, const std::string& mailbox, uint32_t uid) {
  if (command_.empty()) return;
  std::vector<std::string> environment = ClickEnvironment(environ, account, mailbox, uid);
  std::vector<char*> envp = Pointers(environment);
  std::string shell = "sh", option = "-c", command = command_;
  char* argv[] = {shell.data(), option.data(), command.data(), nullptr};
  const TOwnedFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t pid = ::fork();
  if (pid == 0) ExecInChild(devNull.Get(), argv, envp.data());
  if (pid < 0) return;
  // Glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage, so it is called as the
  // system call it is.
  children_.push_back({pid, TOwnedFd(int(::syscall(SYS_pidfd_open, pid, 0)))});
}

void TClickCommands::Reap() {
  std::erase_if(children_, [](const TChild& child) { return Waited(child.Pid); });
}

void TClickCommands::AppendPollFds(std::vector<pollfd>& fds) const {
  for (const TChild& child : children_) {
    if (child.Ended.Get() >= 0) fds.push_back({child.Ended.Get(), POLLIN, 0});
  }
}

}  // namespace inboxcount
