// What a count and a watch of inbox-count share: the secret at every login, how the client signs
// in and is set up, and what an error means for the exit status and for standard error.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Options.h"
#include "Output.h"
#include "Protocols/IdIMAP4.h"
#include "platform/sasl/IdSASLOAuth.h"

namespace inboxcount {

// The password or token, asked for at every login: the line read from standard input once at the
// start, or a new run of the password command each time.
class SecretSource {
 public:
  SecretSource(const Options& options, const std::atomic<bool>& stop)
      : options_(options), stop_(stop) {}

  // Reads standard input when there is no password command; raises SecretError when
  // it is empty ("No password on standard input.") or holds what cannot be sent (a NUL or a CR),
  // so that nothing is sent to the server.
  void Prepare();
  // The secret for the next login; raises SecretError when the command fails (the command has
  // --timeout to print its line).
  std::string Next() const;

 private:
  const char* What() const { return IsTokenMethod(options_.auth) ? "token" : "password"; }

  const Options& options_;
  const std::atomic<bool>& stop_;
  std::string line_;
};

// The SASL mechanisms the client may use; they must outlive its session.
struct SignIn {
  idimap::TIdSASLPlain plain;
  idimap::TIdSASLXOAuth2 xoauth2;
  idimap::TIdSASLOAuthBearer bearer;
};

// Sets the user name and the secret, and for a SASL method the mechanism, on the client.
void ConfigureSignIn(idimap::TIdIMAP4& imap, SignIn& signIn, const Options& options,
                     const idimap::String& secret);

// The tool's pace: no wait for more unsolicited input before each command (what arrives is still
// read, as updates) and the capabilities from the login answer, without a CAPABILITY command.
void ConfigurePace(idimap::TIdIMAP4& imap);

// HOST:PORT, with an IPv6 address in brackets.
std::string ServerName(const Options& options);

// How far a count got: a refusal, or a wait that ran out, means something else at each step.
// Connect is the TCP connect and the TLS handshake; Greeting begins once TLS is up. Mailbox is
// any command on a mailbox; Select, Search and Status name the one that runs; List is LIST.
enum class Step { Connect, Greeting, Login, Mailbox, Select, Search, Status, List, Logout };

// The mailbox, or a message the work asked of it, was refused or is not there.
class MailboxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One session of the tool: the secret, the client over implicit TLS with the tool's pace and
// sign-in, then work inside WithSession (logged out on every path). Gives the exit status; an
// error goes to standard error, after the server's name.
int RunOneSession(const Options& options,
                  const std::function<void(idimap::TIdIMAP4& imap, Step& step)>& work);

// The exit status for an error that ended the count at the given step.
int ExitStatusFor(const std::exception& error, Step step);

// The whole text of the error: an exception of the client's gives its message with every
// character (what() ends at a NUL that a server may have sent); a socket or TLS error's on one
// line.
std::string ErrorText(const std::exception& error);

// What the tool says of an error that ended the count at the given step: for a wait that ran
// out, what was awaited and how long ("no greeting within 3 s"); else the ErrorText.
std::string ErrorText(const std::exception& error, Step step, const Options& options);

// The text with its lines joined into one ("Socket Error # 111: Connection refused"): after a
// line that ends a sentence or a clause a blank, else ": "; blank lines are dropped.
std::string OneLine(std::string_view text);

}  // namespace inboxcount
