/// \file
/// The command a click on a notification runs: /bin/sh -c with the user's command, the clicked
/// message in the environment alone, each command waited for once it ends.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "notify/NotifyFd.h"

namespace inboxcount {

/// The environment variables that name the clicked message to the command.
inline constexpr const char* kMailboxVariable = "INBOX_COUNT_MAILBOX";
inline constexpr const char* kUidVariable = "INBOX_COUNT_UID";
inline constexpr const char* kAccountVariable = "INBOX_COUNT_ACCOUNT";

/// The commands started by clicks, until each has ended and been waited for.
class TClickCommands {
 public:
  explicit TClickCommands(std::string command) : command_(std::move(command)) {}
  /// Waits for those that ended; those still running run on, on their own.
  ~TClickCommands();
  TClickCommands(const TClickCommands&) = delete;
  TClickCommands& operator=(const TClickCommands&) = delete;

  /// Starts the command for the message (nothing without a command). The command line is the
  /// user's alone: the account (where there is one), the mailbox and the UID go into the
  /// environment.
  void Start(const std::string& account, const std::string& mailbox, uint32_t uid);
  /// Waits for the commands that ended.
  void Reap();
  /// A descriptor per running command that becomes readable when it ends.
  void AppendPollFds(std::vector<pollfd>& fds) const;

 private:
  struct TChild {
    pid_t Pid;
    TOwnedFd Ended;  // its pidfd; -1 where the kernel gives none (then waited for at each turn)
  };
  std::string command_;
  std::vector<TChild> children_;
};

/// The environment of a command: the process's own without any earlier value of the three
/// variables, then the mailbox (cut at a NUL, which no environment holds), the UID and, where
/// it is not empty, the account (cut the same way).
std::vector<std::string> ClickEnvironment(char** environment, const std::string& account,
                                          const std::string& mailbox, uint32_t uid);

}  // namespace inboxcount
