#include "IdSASL.h"

#include "../mime/IdCoders.h"

namespace idimap {

namespace {

const char16_t* const TooManyChallengesText =
    u"The server sent more challenges than the mechanism answers; the authentication was "
    u"cancelled.";

// No mechanism here needs more rounds than this after its first response.
constexpr int MaxChallenges = 16;

std::string ToBytes(StringView text) {
  std::string bytes = ToUtf8(text);
  return bytes;
}

// A reply code matches an entry such as "OK" or "* OK" by its last word.
bool MatchesReply(const String& code, const TStringList& replies) {
  for (const String& entry : replies) {
    if (entry == code) return true;
    if (entry.size() > code.size() && EndsStr(code, entry) &&
        entry[entry.size() - code.size() - 1] == u' ') {
      return true;
    }
  }
  return false;
}

// The first listed mechanism that the server offers and that is ready.
TIdSASL* ChooseMechanism(const std::vector<TIdSASL*>& entries, const TStringList& capabilities,
                         const String& authPrefix) {
  bool offered = false;
  for (TIdSASL* mechanism : entries) {
    if (capabilities.IndexOf(authPrefix + u"=" + mechanism->ServiceName()) < 0) continue;
    offered = true;
    if (mechanism->IsReady()) return mechanism;
  }
  if (!offered) throw EIdSASLNotSupported(IdText::SASLNotSupported);
  throw EIdSASLNotReady(IdText::SASLNotReady);
}

}  // namespace

String EncodeSASLBase64(const std::string& bytes) {
  return FromAscii(EncodeBase64(bytes));
}

std::string DecodeSASLBase64(StringView text) {
  std::string out;
  DecodeBase64Groups(ToUtf8(Trim(text)), out);
  return out;
}

std::string TIdSASLPlain::StartAuthenticate(const std::string&, const String&, const String&) {
  return ToBytes(AuthorizationIdentity) + '\0' + ToBytes(Username) + '\0' + ToBytes(Password);
}

std::vector<String> TIdSASLPlain::Secrets() const {
  if (Password.empty()) return {};
  return {Password, EncodeSASLBase64(ToBytes(AuthorizationIdentity) + '\0' + ToBytes(Username) +
                                     '\0' + ToBytes(Password))};
}

void TIdSASLEntries::LoginSASL(const String& command, const String& host, const String& protocol,
                               const TStringList& okReplies, const TStringList& continueReplies,
                               TIdSASLConnection& client, const TStringList& capabilities,
                               const String& authPrefix) const {
  TIdSASL* mechanism = ChooseMechanism(entries_, capabilities, authPrefix);
  const String line = command + u" " + mechanism->ServiceName();
  // The first response of such a mechanism answers an empty challenge; it is made before the
  // command goes out, so a mechanism that cannot make it (no token, say) leaves the server
  // undisturbed.
  const bool hasInitial = mechanism->CanSendInitialResponse();
  const std::string first = hasInitial ? mechanism->StartAuthenticate({}, host, protocol) : "";
  String code;
  if (hasInitial && capabilities.IndexOf(u"SASL-IR") >= 0) {
    code = client.SASLSendCommand(line + u" " + (first.empty() ? u"=" : EncodeSASLBase64(first)));
  } else {
    code = client.SASLSendCommand(line);
    if (MatchesReply(code, continueReplies)) {
      const std::string response =
          hasInitial ? first
                     : mechanism->StartAuthenticate(DecodeSASLBase64(client.SASLLastReplyText()),
                                                    host, protocol);
      code = client.SASLSendResponse(EncodeSASLBase64(response));
    }
  }
  // Every further challenge gets the mechanism's next response; a mechanism with nothing more to
  // say answers with an empty line, which servers take as the end of the client's part.
  for (int round = 0; MatchesReply(code, continueReplies) && round < MaxChallenges; ++round) {
    std::string challenge = DecodeSASLBase64(client.SASLLastReplyText());
    code = client.SASLSendResponse(
        EncodeSASLBase64(mechanism->ContinueAuthenticate(challenge, host, protocol)));
  }
  if (MatchesReply(code, continueReplies)) {
    // "*" cancels the exchange; the server answers it with its tagged refusal, so the
    // connection stays in step for what follows.
    client.SASLSendResponse(u"*");
    throw EIdSASLException(TooManyChallengesText);
  }
  if (!MatchesReply(code, okReplies)) client.SASLRaiseLastReplyError(mechanism->RefusalDetail());
}

}  // namespace idimap
