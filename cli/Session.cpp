#include "Session.h"

#include <cerrno>
#include <iostream>

#include "Protocols/IdIMAP4SessionScope.h"
#include "Secret.h"
#include "platform/tlsclient/IdImplicitTLSClient.h"

using namespace idimap;

namespace inboxcount {

void SecretSource::Prepare() {
  if (!options_.passwordCommand.empty()) return;
  const bool token = IsTokenMethod(options_.auth);
  line_ = ReadSecretLine(token ? "Access token: " : "Password: ");
  if (line_.empty()) {
    throw SecretError(token ? "No token on standard input." : "No password on standard input.");
  }
  if (const char* character = UnsendableCharacter(line_)) {
    throw SecretError(std::string("The ") + What() + " on standard input holds a " + character +
                      " character, which cannot be sent.");
  }
}

std::string SecretSource::Next() const {
  if (options_.passwordCommand.empty()) return line_;
  return RunPasswordCommand(options_.passwordCommand, What(),
                            std::chrono::seconds(options_.timeoutSeconds), stop_);
}

void ConfigureSignIn(TIdIMAP4& imap, SignIn& signIn, const Options& options, const String& secret) {
  const String user = FromUtf8(options.user);
  imap.Username = user;
  imap.Password = secret;
  // Mechanisms are added below, so ones left from an earlier call on the same client have to go
  // first.
  imap.SASLMechanisms().Clear();
  switch (options.auth) {
    case Auth::Login:
      imap.AuthType = iatUserPass;
      // Returns at once, because the assignment after the switch would select SASL instead.
      return;
    case Auth::Plain:
      signIn.plain.Username = user;
      signIn.plain.Password = secret;
      imap.SASLMechanisms().Add(&signIn.plain);
      break;
    case Auth::XOAuth2:
      signIn.xoauth2.Username = user;
      // The lambda keeps its own copy, since the mechanism may ask for the token after the
      // reference parameter has gone.
      signIn.xoauth2.TokenSource = [secret] { return secret; };
      imap.SASLMechanisms().Add(&signIn.xoauth2);
      break;
    case Auth::OAuthBearer:
      signIn.bearer.Username = user;
      signIn.bearer.Port = options.port;
      signIn.bearer.TokenSource = [secret] { return secret; };
      imap.SASLMechanisms().Add(&signIn.bearer);
      break;
  }
  imap.AuthType = iatSASL;
}

void ConfigurePace(TIdIMAP4& imap) {
  imap.MilliSecsToWaitToClearBuffer = 0;
  imap.CapabilitiesFromLogin = true;
}

std::string ServerName(const Options& options) {
  // A colon in the host marks an IPv6 literal: ::1 with port 993 gives [::1]:993, while a host
  // name stays bare.
  const bool v6 = options.host.find(':') != std::string::npos;
  return (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
}

namespace {

bool IsMailboxStep(Step step) {
  return step == Step::Mailbox || step == Step::Select || step == Step::Search ||
         step == Step::Status;
}

// What a wait that ran out was waiting for at the step; empty when the error is not the end of
// such a wait. The connect's own limit gives ETIMEDOUT, the handshake's its own class, and
// every read after it EIdReadTimeout.
std::string Awaited(const std::exception& error, Step step) {
  if (dynamic_cast<const EIdTLSHandshakeTimeout*>(&error)) return "no TLS handshake";
  if (const auto* socket = dynamic_cast<const EIdSocketError*>(&error)) {
    return step == Step::Connect && socket->LastError() == ETIMEDOUT ? "no connection" : "";
  }
  if (!dynamic_cast<const EIdReadTimeout*>(&error)) return "";
  switch (step) {
    case Step::Greeting:
      return "no greeting";
    case Step::Login:
      return "no answer to the login";
    case Step::Select:
      return "no answer to SELECT";
    case Step::Search:
      return "no answer to SEARCH";
    case Step::Status:
      return "no answer to STATUS";
    case Step::List:
      return "no answer to LIST";
    case Step::Logout:
      return "no answer to LOGOUT";
    case Step::Connect:
    case Step::Mailbox:
      break;
  }
  return "no answer";
}

bool EndsClause(std::string_view text) {
  return !text.empty() && std::string_view(".:;,!?").find(text.back()) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

int ExitStatusFor(const std::exception& error, Step step) {
  if (dynamic_cast<const SecretError*>(&error)) return ExitArguments;
  if (dynamic_cast<const MailboxError*>(&error)) return ExitMailbox;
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
    if (IsMailboxStep(step)) return ExitMailbox;
  }
  return ExitOther;
}

std::string ErrorText(const std::exception& error) {
  // A server that says why it leaves is worth more than the client's guess.
  if (const auto* bye = dynamic_cast<const EIdDisconnectedProbablyIdledOut*>(&error)) {
    return OneLine(ToUtf8(bye->Reason()));
  }
  const auto* own = dynamic_cast<const Exception*>(&error);
  std::string text = own != nullptr ? ToUtf8(own->Message()) : error.what();
  // The transport's texts put the system's or the TLS library's reason on a line of its own.
  const bool transport = dynamic_cast<const EIdSocketError*>(&error) != nullptr ||
                         dynamic_cast<const EIdOpenSSLError*>(&error) != nullptr;
  return transport ? OneLine(text) : text;
}

std::string ErrorText(const std::exception& error, Step step, const Options& options) {
  const std::string awaited = Awaited(error, step);
  if (awaited.empty()) return ErrorText(error);
  return awaited + " within " + std::to_string(options.timeoutSeconds) + " s";
}

std::string OneLine(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
  std::string line;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    const std::string_view part = TrimBlanks(text.substr(0, end));
    if (!part.empty()) {
      if (!line.empty()) line += EndsClause(line) ? " " : ": ";
      line += part;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return line;
}

int RunOneSession(const Options& options,
                  const std::function<void(TIdIMAP4& imap, Step& step)>& work) {
  const std::atomic<bool> never{false};
  SecretSource secrets(options, never);
  Step step = Step::Connect;
  try {
    secrets.Prepare();
    SignIn signIn;
    TIdIMAP4 imap;
    // Every wait for the server has the same limit: the connect as a whole, the handshake's
    // socket time-outs and each read of the greeting and the answers (ReadTimeout).
    const int32_t limitMs = options.timeoutSeconds * 1000;
    // Declared after the client, so it is destroyed first and detaches itself from the client.
    const auto tls = AttachImplicitTLS(
        imap, {.Host = FromUtf8(options.host), .Port = options.port, .ConnectTimeoutMs = limitMs});
    imap.ReadTimeout = limitMs;
    imap.OnConnected = [&step](TObject*) { step = Step::Greeting; };
    ConfigurePace(imap);
    ConfigureSignIn(imap, signIn, options, FromUtf8(secrets.Next()));
    // Connects, handshakes and reads the greeting; logs out and closes on every path after that.
    WithSession(imap, false, [&] { work(imap, step); });
    return ExitOk;
  } catch (const SecretError& error) {
    std::cerr << ForStandardError(error.what());
    return ExitArguments;
  } catch (const std::exception& error) {
    std::cerr << ServerName(options) << ": " << ForStandardError(ErrorText(error, step, options));
    return ExitStatusFor(error, step);
  }
}

}  // namespace inboxcount
