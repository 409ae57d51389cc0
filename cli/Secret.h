// Where the password or token comes from: one line of standard input, or the first line that the
// user's password command prints.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

namespace inboxcount {

// One line of standard input without its line end (LF or CR LF); on a terminal the prompt goes to
// standard error first and the line is typed without echo.
std::string ReadSecretLine(const char* prompt);

// No secret could be had: standard input was empty, or the password command failed. The message
// names the command and shows nothing of what it printed.
class SecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs command with /bin/sh -c, its standard input /dev/null, its standard output read through a
// pipe and its standard error the tool's own, and gives the first line it printed without the
// line end. Raises SecretError when it cannot be started, exits with another status than
// 0, is ended by a signal or prints an empty first line (what names the secret: "password" or
// "token"). When stop turns true while it runs, the command is ended with SIGTERM and that raises
// too.
std::string RunPasswordCommand(const std::string& command, const char* what,
                               const std::atomic<bool>& stop);

}  // namespace inboxcount
