// Where the password or token comes from: one line of standard input, or the first line that the
// user's password command prints.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The name of the first character in secret that would change the command it is sent in ("NUL"
// or "CR": a LOGIN line, the fields of SASL PLAIN), or nothing when it can be sent.
const char* UnsendableCharacter(std::string_view secret);

// Runs command with /bin/sh -c, its standard input /dev/null, its standard output read through a
// pipe and its standard error the tool's own, and gives the first line it printed without the
// line end, as soon as that line is there: a command that runs on after it is given half a second
// to end (so that its exit status still counts) and is then ended with SIGTERM, and SIGKILL a
// second later; what it started in the background is left alone. Raises SecretError when it
// cannot be started, exits with another status than 0, is ended by a signal, prints an empty
// first line, one longer than 64 KiB or one that holds a NUL or CR, or prints no whole first
// line within timeout (what names the secret: "password" or "token"); the command is ended then.
// When stop turns true while it runs, the command is ended and that raises too.
std::string RunPasswordCommand(const std::string& command, const char* what,
                               std::chrono::milliseconds timeout, const std::atomic<bool>& stop);

}  // namespace inboxcount
