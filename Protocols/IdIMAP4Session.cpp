// Opening, authenticating and closing a session, and the server's capability list.
#include "IdIMAP4.h"
#include "IdIMAP4Words.h"
#include "platform/io/IdIOHandler.h"

namespace idimap {

namespace {

// Raised by LogInSteps() before any LOGIN is sent. A quoted string cannot hold CR or LF: the break
// would end the command line early, and the server would read what follows as another command.
const char16_t* const CRLFInCredentialsText =
    u"User name or password contains a line break (CR or LF) and cannot be sent.";

bool HasLineBreak(StringView text) {
  return text.find_first_of(u"\r\n") != StringView::npos;
}

// Splits a capability line at every space (adjacent spaces give empty entries) and drops the
// first entry, the word CAPABILITY itself.
void StoreCapabilityLine(StringView line, TStringList& capabilities) {
  size_t start = 0;
  for (;;) {
    size_t space = line.find(u' ', start);
    // At the last word space is npos, and the count npos - start still reaches past the end, so
    // substr takes all that is left.
    capabilities.Add(String(line.substr(start, space - start)));
    if (space == StringView::npos) break;
    start = space + 1;
  }
  if (!capabilities.Empty()) capabilities.Delete(0);
}

bool IsAscii(StringView text) {
  for (char16_t c : text) {
    if (c > 127) return false;
  }
  return true;
}

}  // namespace

bool TIdIMAP4::OpenSession(bool autoLogin) {
  return WithSecretsMasked([&] { return OpenSessionUnmasked(autoLogin); });
}

// Gives true or raises, never false. A connection that is already up is kept: neither the greeting
// nor the capabilities are read again for it.
bool TIdIMAP4::OpenSessionUnmasked(bool autoLogin) {
  SessionState = ssNonAuthenticated;
  try {
    if (!Connected()) {
      // A new connection may be to another server: what an earlier session learnt of the
      // capabilities does not hold for it.
      CapabilitiesKnown = false;
      Connect();
      ReadGreeting();
      const TStringList& text = LastReply().Text();
      greetingBanner_ = text.Empty() ? String() : text[0];
      if (LastReply().Code() == u"PREAUTH") {
        // Authenticated in the clear is not what a client that requires TLS agreed to.
        if (UseTLS() == utUseRequireTLS && !TLSActive()) {
          throw EIdTLSClientTLSNotAvailable(IdText::TLSNegotiationFailed);
        }
        SessionState = ssAuthenticated;
        TagCounter = 0;
        RefreshCapabilities();
      }
    }
    if (autoLogin) LogIn();
  } catch (...) {
    // Closes without notifying the server. When LogIn() failed, it has already closed the session
    // with notification, and this is a second close on the way out.
    CloseSession(false);
    throw;
  }
  return true;
}

void TIdIMAP4::LogIn() {
  WithSecretsMasked([&] {
    try {
      LogInSteps();
    } catch (...) {
      // A failed login does not leave the connection open for another try; the caller has to open
      // a new session.
      CloseSession(true);
      throw;
    }
  });
}

void TIdIMAP4::UpgradeToTLS() {
  TIdIOHandler* io = IOHandler();
  if (io == nullptr || !io->IsTLSCapable() ||
      (UseTLS() != utUseRequireTLS && UseTLS() != utUseExplicitTLS) || TLSActive()) {
    return;
  }
  if (!StartTLSOffered()) {
    ProcessTLSNotAvail();
  } else if (SendTaggedCommand(NextCommandTag(), u"STARTTLS", {}) == u"OK") {
    TLSHandshake();
    // Asked again because a list received in the clear proves nothing about the server, and
    // servers may offer other mechanisms once TLS is up.
    RefreshCapabilities();
  } else {
    ProcessTLSNegCmdFailed();
  }
}

void TIdIMAP4::LogInSteps() {
  // Has to come first, so that the name and password travel over TLS where it is negotiated. The
  // tag counter restarts below, after the commands sent for the upgrade.
  UpgradeToTLS();
  SessionState = ssNonAuthenticated;
  TagCounter = 0;
  if (AuthType == iatUserPass) {
    if (HasLineBreak(Username) || HasLineBreak(Password)) {
      throw EIdException(CRLFInCredentialsText);
    }
    if (SendLogin() != u"OK") RaiseLastReplyError();
  } else {
    LogInWithSASL();
  }
  SessionState = ssAuthenticated;
  // Tries the cheapest source first: an untagged CAPABILITY line in the login's reply, then, if
  // CapabilitiesFromLogin allows it, the code in the tagged line, and only then a command of its
  // own. ExtractCapabilities() empties the list in any case, so nothing learnt before the login
  // survives it.
  if (!ExtractCapabilities() && !(CapabilitiesFromLogin && ExtractCapabilityCode())) {
    RefreshCapabilities();
  }
  if (!ClientName.empty()) SendClientID();
}

bool TIdIMAP4::ExtractCapabilityCode() {
  // The tagged line's text comes first in ExtraLines: "[CAPABILITY IMAP4rev1 ...] Logged in".
  constexpr StringView kCode = u"[CAPABILITY ";
  const TStringList& extra = LastReply().ExtraLines();
  if (extra.Empty() || !StartsText(kCode, extra[0])) return false;
  const StringView text = extra[0];
  const size_t close = text.find(u']');
  if (close == StringView::npos) return false;
  capabilities_->Clear();
  // Takes what is between the brackets. For "[CAPABILITY IMAP4rev1 IDLE] Logged in", close is 26
  // and the 25 characters from index 1 are "CAPABILITY IMAP4rev1 IDLE", which is stored as
  // IMAP4rev1 and IDLE.
  StoreCapabilityLine(text.substr(1, close - 1), *capabilities_);
  CapabilitiesKnown = true;
  return true;
}

// Gives the status word of the reply and leaves it to the caller to raise. An empty password is
// left out of the command on both paths.
String TIdIMAP4::SendLogin() {
  const String tag = NextCommandTag();
  if (IsAscii(Username) && IsAscii(Password)) {
    return SendTaggedCommand(tag, BuildLoginCommand(), {u"OK"});
  }
  // 8-bit text goes as a literal of its UTF-8 bytes, each sent once the server has said "+".
  RequireIOHandler();
  DiscardPendingInput();
  String line = tag + u" " + CommandWords[cmdLOGIN];
  std::vector<StringView> arguments{Username};
  if (!Password.empty()) arguments.push_back(Password);
  for (StringView argument : arguments) {
    if (IsAscii(argument)) {
      line.append(1, u' ').append(IMAPQuotedString(argument));
      continue;
    }
    const std::string bytes = ToUtf8(argument);
    // The count is of UTF-8 bytes, not of characters: the name "ü" is announced as {2}. A wrong
    // count would make the server take part of the command for the literal, or wait for more.
    WriteCommandPiece(line + u" {" + IntToStr(static_cast<int64_t>(bytes.size())) + u"}");
    // Without a "+" the server does not want the literal, so its bytes must not be sent; the login
    // ends with the code of that reply.
    if (CollectContinuation(tag) != u"+") return LastReply().Code();
    IOHandler()->WriteBytes(bytes);
    line.clear();
  }
  // Sends what follows the last literal, such as a quoted ASCII password. Needed even when line is
  // empty, since the literal's bytes do not end the command.
  WriteCommandPiece(line);
  return CollectResponse(tag, {u"OK"}, false);
}

String TIdIMAP4::BuildLoginCommand() const {
  String command = String(CommandWords[cmdLOGIN]) + u" " + IMAPQuotedString(Username);
  if (!Password.empty()) command.append(1, u' ').append(IMAPQuotedString(Password));
  return command;
}

void TIdIMAP4::CloseSession(bool notifyPeer) {
  // Resets in a destructor so that it also happens when Disconnect raises. It must not happen
  // earlier: Connected() reads SessionState, and resetting ssDroppedByServer first would make a
  // leaving server look connected.
  struct ResetOnExit {
    TIdIMAP4& self;
    ~ResetOnExit() {
      self.SessionState = ssNonAuthenticated;
      self.capabilities_->Clear();
    }
  } reset{*this};
  TIdMessageClient::Disconnect(notifyPeer);
}

void TIdIMAP4::SendLogout() {
  WithSecretsMasked([&] {
    RequireIOHandler();
    DiscardPendingInput();
    // The drain may have seen the server close: then there is no one left to tell.
    if (!Connected()) return;
    // The server answers LOGOUT with an untagged BYE ahead of the tagged line, hence BYE as the
    // expected word.
    SendCommandLine(NextCommandTag(), CommandWords[cmdLOGOUT], {u"BYE"});
    FireQueuedAlerts();
  });
}

bool TIdIMAP4::Connected() const {
  // A server that has said BYE is leaving, whether or not it has closed yet.
  return SessionState != ssDroppedByServer && TIdMessageClient::Connected();
}

void TIdIMAP4::RaiseLastReplyError() {
  WithSecretsMasked([&] { TIdMessageClient::RaiseLastReplyError(); });
}

void TIdIMAP4::MaskSecrets(Exception& error) const {
  String text = MaskedText(error.Message());
  if (text != error.Message()) error.ReplaceMessage(std::move(text));
  // A server may echo a secret in its goodbye as in any other text.
  if (auto* bye = dynamic_cast<EIdDisconnectedProbablyIdledOut*>(&error)) {
    String words = MaskedText(bye->ServerText());
    if (words != bye->ServerText()) bye->ReplaceServerText(std::move(words));
  }
}

String TIdIMAP4::MaskedText(StringView text) const {
  String masked(text);
  if (!Password.empty()) {
    masked = ReplaceAllOf(masked, IMAPQuotedString(Password), u"\"***\"");
    masked = MaskSecret(masked, Password, u"***");
  }
  for (int i = 0; i < saslMechanisms_->Count(); ++i) {
    for (const String& secret : (*saslMechanisms_)[i]->Secrets()) {
      masked = MaskSecret(masked, secret, u"***");
    }
  }
  return masked;
}

bool TIdIMAP4::StartTLSOffered() {
  return HasCapability(u"STARTTLS");
}

bool TIdIMAP4::RefreshCapabilities() {
  // Emptied before the command, so a refusal leaves an empty list with CapabilitiesKnown false,
  // and the next HasCapability() asks again.
  capabilities_->Clear();
  if (SendTaggedCommand(NextCommandTag(), CommandWords[cmdCAPABILITY], {u"CAPABILITY"}) != u"OK") {
    CapabilitiesKnown = false;
    return false;
  }
  const TStringList& text = LastReply().Text();
  if (!text.Empty()) StoreCapabilityLine(text[0], *capabilities_);
  // An OK without a CAPABILITY line counts as known too: the list is empty and the server is not
  // asked a second time.
  CapabilitiesKnown = true;
  return true;
}

bool TIdIMAP4::HasCapability(const String& word) {
  if (!CapabilitiesKnown) RefreshCapabilities();
  return capabilities_->IndexOf(word) >= 0;
}

bool TIdIMAP4::ExtractCapabilities() {
  capabilities_->Clear();
  CapabilitiesKnown = false;
  // Data lines have lost their "*" by now, so the line starts with the word itself. The first
  // match is taken and later ones are ignored.
  for (const String& line : LastReply().ExtraLines()) {
    if (StartsText(u"CAPABILITY ", line)) {
      StoreCapabilityLine(line, *capabilities_);
      CapabilitiesKnown = true;
      break;
    }
  }
  return CapabilitiesKnown;
}

// --- SASL -------------------------------------------------------------------------------------

void TIdIMAP4::LogInWithSASL() {
  // LoginSASL is handed the capability list along with the mechanisms, so the list has to be
  // filled before the call.
  if (!CapabilitiesKnown) RefreshCapabilities();
  saslMechanisms_->LoginSASL(u"AUTHENTICATE", Host(), u"imap", {u"* OK"}, {u"* +"}, *this,
                             *capabilities_, u"AUTH");
}

String TIdIMAP4::SASLSendCommand(const String& command) {
  return WithSecretsMasked([&] {
    RequireIOHandler();
    DiscardPendingInput();
    // Kept in a member because the whole exchange is one command: the lines of SASLSendResponse()
    // carry no tag, and their replies are matched against this one.
    saslTag_ = NextCommandTag();
    IOHandler()->WriteLine(saslTag_ + u" " + command);
    return CollectContinuation(saslTag_);
  });
}

String TIdIMAP4::SASLSendResponse(const String& line) {
  return WithSecretsMasked([&] {
    RequireIOHandler().WriteLine(line);
    return CollectContinuation(saslTag_);
  });
}

String TIdIMAP4::SASLLastReplyText() {
  const TStringList& text = LastReply().Text();
  return text.Empty() ? String() : text[0];
}

void TIdIMAP4::SASLRaiseLastReplyError(const String& detail) {
  if (detail.empty()) RaiseLastReplyError();
  // For a tagged refusal ExtraLines starts with the server's own text; detail is put after it.
  throw EIdReplyIMAP4Error(LastReply().ExtraLines().Text() + detail + u"\r\n");
}

}  // namespace idimap
