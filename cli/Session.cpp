#include "Session.h"

#include <iostream>

#include "Protocols/IdIMAP4SessionScope.h"
#include "Secret.h"
#include "platform/tls/IdSSLOpenSSL.h"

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
  imap.SASLMechanisms().Clear();
  switch (options.auth) {
    case Auth::Login:
      imap.AuthType = iatUserPass;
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
  const bool v6 = options.host.find(':') != std::string::npos;
  return (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
}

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
    if (step == Step::Mailbox) return ExitMailbox;
  }
  return ExitOther;
}

std::string ErrorText(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Exception*>(&error)) return ToUtf8(own->Message());
  return error.what();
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
    // Declared after the client, so it is destroyed first and detaches itself from the client.
    TIdSSLIOHandlerSocketOpenSSL tls;
    tls.ConnectTimeout = options.timeoutSeconds * 1000;
    imap.SetIOHandler(&tls);
    imap.SetHost(FromUtf8(options.host));
    imap.SetUseTLS(utUseImplicitTLS);
    imap.SetPort(options.port);
    ConfigurePace(imap);
    ConfigureSignIn(imap, signIn, options, FromUtf8(secrets.Next()));
    // Connects, handshakes and reads the greeting; logs out and closes on every path after that.
    WithSession(imap, false, [&] { work(imap, step); });
    return ExitOk;
  } catch (const SecretError& error) {
    std::cerr << ForStandardError(error.what());
    return ExitArguments;
  } catch (const std::exception& error) {
    std::cerr << ServerName(options) << ": " << ForStandardError(ErrorText(error));
    return ExitStatusFor(error, step);
  }
}

}  // namespace inboxcount
