// Opening, authenticating and closing a session, and the server's capability list.
#include "IdIMAP4.h"

namespace {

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
    capabilities.Add(String(line.substr(start, space - start)));
    if (space == StringView::npos) break;
    start = space + 1;
  }
  if (!capabilities.Empty()) capabilities.Delete(0);
}

// Replaces every occurrence of what in text.
void ReplaceAll(String& text, StringView what, StringView with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != String::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

bool TIdIMAP4::OpenSession(bool autoLogin) {
  SessionState = ssNonAuthenticated;
  try {
    if (!Connected()) {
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
    CloseSession(false);
    throw;
  }
  return true;
}

void TIdIMAP4::LogIn() {
  try {
    TIdIOHandler* io = IOHandler();
    if (io != nullptr && io->IsTLSCapable() &&
        (UseTLS() == utUseRequireTLS || UseTLS() == utUseExplicitTLS) && !TLSActive()) {
      if (StartTLSOffered()) {
        if (SendTaggedCommand(NextCommandTag(), u"STARTTLS", {}) == u"OK") {
          TLSHandshake();
          RefreshCapabilities();
        } else {
          ProcessTLSNegCmdFailed();
        }
      } else {
        ProcessTLSNotAvail();
      }
    }
    SessionState = ssNonAuthenticated;
    TagCounter = 0;
    if (AuthType == iatUserPass) {
      if (HasLineBreak(Username) || HasLineBreak(Password)) {
        throw EIdException(CRLFInCredentialsText);
      }
      try {
        if (SendTaggedCommand(NextCommandTag(), BuildLoginCommand(), {u"OK"}) != u"OK") {
          RaiseLastReplyError();
        }
      } catch (const EIdReplyIMAP4Error& e) {
        // A server may echo the command it refuses; the password must not travel on in the
        // error's text.
        String message = e.Message();
        ReplaceAll(message, IMAPQuotedString(Password), u"\"***\"");
        if (Password.size() >= 4) ReplaceAll(message, Password, u"***");
        if (message == e.Message()) throw;
        throw EIdReplyIMAP4Error(message);
      }
    } else {
      LogInWithSASL();
    }
    SessionState = ssAuthenticated;
    if (!ExtractCapabilities()) RefreshCapabilities();
  } catch (...) {
    CloseSession(true);
    throw;
  }
}

String TIdIMAP4::BuildLoginCommand() const {
  String command = String(CommandWords[cmdLOGIN]) + u" " + IMAPQuotedString(Username);
  if (!Password.empty()) command += u" " + IMAPQuotedString(Password);
  return command;
}

void TIdIMAP4::CloseSession(bool notifyPeer) {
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
  SendTaggedCommand(NextCommandTag(), CommandWords[cmdLOGOUT], {u"BYE"});
}

bool TIdIMAP4::StartTLSOffered() {
  return HasCapability(u"STARTTLS");
}

bool TIdIMAP4::RefreshCapabilities() {
  capabilities_->Clear();
  if (SendTaggedCommand(NextCommandTag(), CommandWords[cmdCAPABILITY], {u"CAPABILITY"}) != u"OK") {
    CapabilitiesKnown = false;
    return false;
  }
  const TStringList& text = LastReply().Text();
  if (!text.Empty()) StoreCapabilityLine(text[0], *capabilities_);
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
  if (!CapabilitiesKnown) RefreshCapabilities();
  saslMechanisms_->LoginSASL(u"AUTHENTICATE", Host(), u"imap", {u"* OK"}, {u"* +"}, *this,
                             *capabilities_, u"AUTH");
}

String TIdIMAP4::SASLSendCommand(const String& command) {
  if (IOHandler() == nullptr) throw EIdNotConnected(IdText::NotConnected);
  DiscardPendingInput();
  saslTag_ = NextCommandTag();
  IOHandler()->WriteLine(saslTag_ + u" " + command);
  return CollectSASLAnswer();
}

String TIdIMAP4::SASLSendResponse(const String& line) {
  if (IOHandler() == nullptr) throw EIdNotConnected(IdText::NotConnected);
  IOHandler()->WriteLine(line);
  return CollectSASLAnswer();
}

String TIdIMAP4::CollectSASLAnswer() {
  // A continuation with an empty challenge arrives as "+" alone once trimmed, which the general
  // collection would not take as the end of an answer; here it is one.
  TIdIOHandler& io = *IOHandler();
  TStringList lines;
  for (;;) {
    String line = io.ReadNonBlankLine();
    if (line == u"+") line = u"+ ";
    const bool ends = StartsText(saslTag_, line) || StartsStr(u"+ ", line);
    lines.Add(std::move(line));
    if (ends) break;
  }
  LastReply().SetFormattedReply(lines);
  return LastReply().Code();
}

String TIdIMAP4::SASLLastReplyText() {
  const TStringList& text = LastReply().Text();
  return text.Empty() ? String() : text[0];
}

void TIdIMAP4::SASLRaiseLastReplyError(const String& detail) {
  if (detail.empty()) RaiseLastReplyError();
  throw EIdReplyIMAP4Error(LastReply().ExtraLines().Text() + detail + u"\r\n");
}
