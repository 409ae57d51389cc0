// Counts the messages of a mailbox over implicit TLS and prints the number.
//
//   count_messages [--auth login|plain|xoauth2|oauthbearer] HOST PORT USER [MAILBOX]  < secret
//
// The secret (the password, or with xoauth2 and oauthbearer an OAuth 2.0 access token) is read
// from standard input (one line; typed without echo on a terminal), never from the command line,
// where other users could see it. MAILBOX defaults to INBOX and may be any name in UTF-8; the
// client encodes it in modified UTF-7. The server's certificate is verified against OpenSSL's
// default trust store, so SSL_CERT_FILE can point at another CA. The exit status tells the kind
// of failure; --help lists them.
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IdVersion.h"
#include "Protocols/IdIMAP4.h"
#include "Protocols/IdIMAP4SessionScope.h"
#include "platform/sasl/IdSASLOAuth.h"
#include "platform/tls/IdSSLOpenSSL.h"

using namespace idimap;

namespace {

constexpr const char* Usage =
    "Usage: count_messages [--auth METHOD] HOST PORT USER [MAILBOX]\n"
    "       count_messages --help | --version\n";

constexpr const char* Help =
    "\n"
    "Counts the messages in MAILBOX (default INBOX) of USER's account on the IMAP server HOST,\n"
    "over TLS from the first byte (implicit TLS, usually port 993), and prints the number.\n"
    "\n"
    "The password, or with xoauth2 and oauthbearer the OAuth 2.0 access token, is read from\n"
    "standard input (one line), never from the command line; on a terminal it is asked for\n"
    "without echo. A token helper that prints a fresh token can be piped in:\n"
    "  token-helper | count_messages --auth xoauth2 imap.gmail.com 993 you@gmail.com\n"
    "\n"
    "Options:\n"
    "  --auth METHOD  how to sign in:\n"
    "                   login        LOGIN with user name and password (the default)\n"
    "                   plain        SASL PLAIN with user name and password\n"
    "                   xoauth2      SASL XOAUTH2 with an access token (Gmail, Microsoft 365)\n"
    "                   oauthbearer  SASL OAUTHBEARER (RFC 7628) with an access token\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the count is on standard output\n"
    "  1  any other failure, such as a reply that breaks the protocol\n"
    "  2  wrong arguments, or no password or token on standard input\n"
    "  3  connection or TLS failure (no connection, certificate not trusted, connection lost)\n"
    "  4  the login failed: the server refused it or does not offer the sign-in method, or the\n"
    "     token cannot be sent (it holds a blank or a control character)\n"
    "  5  the server refused the mailbox\n";

enum class Auth { Login, Plain, XOAuth2, OAuthBearer };

enum ExitStatus {
  ExitOk = 0,
  ExitOther = 1,
  ExitArguments = 2,
  ExitConnection = 3,
  ExitLogin = 4,
  ExitMailbox = 5,
};

struct Arguments {
  Auth auth = Auth::Login;
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string mailbox = "INBOX";
};

// How far the count got: a refusal means something else at each step.
enum class Step { Connect, Login, Mailbox, Logout };

bool IsTokenMethod(Auth auth) {
  return auth == Auth::XOAuth2 || auth == Auth::OAuthBearer;
}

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

// One line of standard input, without its line end.
std::string ReadSecret(const char* prompt) {
  NoEcho noEcho;
  if (noEcho.active()) std::cerr << prompt << std::flush;
  std::string secret;
  std::getline(std::cin, secret);
  if (noEcho.active()) std::cerr << '\n';
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

bool ParsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

std::optional<Auth> ParseAuth(std::string_view name) {
  if (name == "login") return Auth::Login;
  if (name == "plain") return Auth::Plain;
  if (name == "xoauth2") return Auth::XOAuth2;
  if (name == "oauthbearer") return Auth::OAuthBearer;
  return std::nullopt;
}

// Fails with a message for standard error, or gives the arguments; --help and --version are
// handled by main before.
std::optional<Arguments> ParseArguments(int argc, char** argv, std::string& error) {
  Arguments args;
  std::vector<std::string_view> positional;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
    } else if (arg == "--") {
      options = false;
    } else if (arg == "--auth" || arg.rfind("--auth=", 0) == 0) {
      std::string_view value = arg.size() > 6 ? arg.substr(7) : (i + 1 < argc ? argv[++i] : "");
      std::optional<Auth> auth = ParseAuth(value);
      if (!auth) {
        error = "unknown sign-in method \"" + std::string(value) +
                "\" (login, plain, xoauth2 or oauthbearer)";
        return std::nullopt;
      }
      args.auth = *auth;
    } else {
      error = "unknown option " + std::string(arg);
      return std::nullopt;
    }
  }
  if (positional.size() < 3 || positional.size() > 4) {
    error = "HOST PORT USER [MAILBOX] expected; the password is read from standard input";
    return std::nullopt;
  }
  if (!ParsePort(positional[1], args.port)) {
    error = "PORT must be a number from 1 to 65535";
    return std::nullopt;
  }
  args.host = positional[0];
  args.user = positional[2];
  if (positional.size() == 4) args.mailbox = positional[3];
  return args;
}

// The mechanisms the client may use; kept alive for as long as the client.
struct SignIn {
  TIdSASLPlain plain;
  TIdSASLXOAuth2 xoauth2;
  TIdSASLOAuthBearer bearer;
};

void ConfigureSignIn(TIdIMAP4& imap, SignIn& signIn, const Arguments& args, const String& secret) {
  const String user = FromUtf8(args.user);
  imap.Username = user;
  switch (args.auth) {
    case Auth::Login:
      imap.Password = secret;
      return;
    case Auth::Plain:
      signIn.plain.Username = user;
      signIn.plain.Password = secret;
      imap.SASLMechanisms().Add(&signIn.plain);
      break;
    case Auth::XOAuth2:
      signIn.xoauth2.Username = user;
      signIn.xoauth2.TokenSource = [secret] { return secret; };
      imap.SASLMechanisms().Add(&signIn.xoauth2);
      break;
    case Auth::OAuthBearer:
      signIn.bearer.Username = user;
      signIn.bearer.Port = args.port;
      signIn.bearer.TokenSource = [secret] { return secret; };
      imap.SASLMechanisms().Add(&signIn.bearer);
      break;
  }
  imap.AuthType = iatSASL;
}

// Logs in, selects the mailbox and gives the number of messages in it. Raises on every failure;
// a refused SELECT raises too, with the server's text. step tells how far it got.
int32_t CountMessages(const Arguments& args, const String& secret, Step& step) {
  SignIn signIn;
  TIdIMAP4 imap;
  // Declared after the client, so it is destroyed first and detaches itself from the client.
  TIdSSLIOHandlerSocketOpenSSL tls;
  imap.SetIOHandler(&tls);
  imap.SetHost(FromUtf8(args.host));
  imap.SetUseTLS(utUseImplicitTLS);
  imap.SetPort(args.port);
  ConfigureSignIn(imap, signIn, args, secret);

  // Connects, handshakes and reads the greeting; logs out and closes on every path after that.
  step = Step::Connect;
  return WithSession(imap, false, [&] {
    step = Step::Login;
    imap.LogIn();
    step = Step::Mailbox;
    if (!imap.OpenMailbox(FromUtf8(args.mailbox))) imap.RaiseLastReplyError();
    const int32_t count = imap.Mailbox().TotalMessageCount;
    step = Step::Logout;
    return count;
  });
}

// The exit status for an error that ended the count at the given step.
int ExitStatusFor(const std::exception& error, Step step) {
  if (dynamic_cast<const EIdSocketError*>(&error) || dynamic_cast<const EIdOpenSSLError*>(&error) ||
      dynamic_cast<const EIdTLSClientException*>(&error) ||
      dynamic_cast<const EIdConnClosedGracefully*>(&error) ||
      dynamic_cast<const EIdReadTimeout*>(&error) ||
      dynamic_cast<const EIdDisconnectedProbablyIdledOut*>(&error)) {
    return ExitConnection;
  }
  if (step == Step::Login && dynamic_cast<const EIdSASLException*>(&error)) return ExitLogin;
  if (const auto* reply = dynamic_cast<const EIdReplyIMAP4Error*>(&error)) {
    // The parser's own texts for a reply that breaks the protocol begin so; a refusal carries
    // the server's text.
    if (std::string_view(reply->what()).rfind("Unexpected: ", 0) == 0) return ExitOther;
    if (step == Step::Login) return ExitLogin;
    if (step == Step::Mailbox) return ExitMailbox;
  }
  return ExitOther;
}

// The message with every line break as LF and exactly one LF at the end.
std::string ForStandardError(std::string_view message) {
  std::string text;
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r') {
      text += '\n';
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else {
      text += message[i];
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text + '\n';
}

int Run(const Arguments& args) {
  const bool token = IsTokenMethod(args.auth);
  const std::string secret = ReadSecret(token ? "Access token: " : "Password: ");
  if (secret.empty()) {
    std::cerr << (token ? "No token on standard input.\n" : "No password on standard input.\n");
    return ExitArguments;
  }
  Step step = Step::Connect;
  try {
    std::cout << CountMessages(args, FromUtf8(secret), step) << '\n';
    return ExitOk;
  } catch (const std::exception& error) {
    std::cerr << ForStandardError(error.what());
    return ExitStatusFor(error, step);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << Usage << Help;
      return ExitOk;
    }
    if (arg == "--version") {
      std::cout << "count_messages " << INBOXCOUNTER_VERSION << " ("
                << OpenSSL_version(OPENSSL_VERSION) << ")\n";
      return ExitOk;
    }
  }
  std::string error;
  const std::optional<Arguments> args = ParseArguments(argc, argv, error);
  if (!args) {
    std::cerr << "count_messages: " << error << '\n' << Usage;
    return ExitArguments;
  }
  return Run(*args);
}
