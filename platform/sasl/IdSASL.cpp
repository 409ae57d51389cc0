#include "IdSASL.h"

#include <openssl/evp.h>

namespace {

std::string ToBytes(StringView text) {
  std::string bytes = ToUtf8(text);
  return bytes;
}

String Base64Encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return FromAscii(out);
}

std::string Base64Decode(StringView text) {
  std::string in = ToUtf8(Trim(text));
  if (in.empty()) return {};
  std::string out(3 * (in.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return {};
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '=' && size > 0; --i) --size;
  out.resize(size);
  return out;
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

}  // namespace

std::string TIdSASLPlain::StartAuthenticate(const std::string&, const String&, const String&) {
  return ToBytes(AuthorizationIdentity) + '\0' + ToBytes(Username) + '\0' + ToBytes(Password);
}

void TIdSASLEntries::LoginSASL(const String& command, const String& host, const String& protocol,
                               const TStringList& okReplies, const TStringList& continueReplies,
                               TIdSASLConnection& client, const TStringList& capabilities,
                               const String& authPrefix) const {
  std::vector<TIdSASL*> offered;
  for (TIdSASL* mechanism : entries_) {
    if (capabilities.IndexOf(authPrefix + u"=" + mechanism->ServiceName()) >= 0) {
      offered.push_back(mechanism);
    }
  }
  if (offered.empty()) throw EIdSASLNotSupported(IdText::SASLNotSupported);
  TIdSASL* mechanism = nullptr;
  for (TIdSASL* candidate : offered) {
    if (candidate->IsReady()) {
      mechanism = candidate;
      break;
    }
  }
  if (mechanism == nullptr) throw EIdSASLNotReady(IdText::SASLNotReady);

  String line = command + u" " + mechanism->ServiceName();
  String code;
  const bool initial = mechanism->CanSendInitialResponse() && capabilities.IndexOf(u"SASL-IR") >= 0;
  if (initial) {
    std::string first = mechanism->StartAuthenticate({}, host, protocol);
    code = client.SASLSendCommand(line + u" " + (first.empty() ? u"=" : Base64Encode(first)));
  } else {
    code = client.SASLSendCommand(line);
    if (MatchesReply(code, continueReplies)) {
      std::string challenge = Base64Decode(client.SASLLastReplyText());
      code = client.SASLSendResponse(
          Base64Encode(mechanism->StartAuthenticate(challenge, host, protocol)));
    }
  }
  // Every further challenge gets the mechanism's next response; a mechanism with nothing more to
  // say answers with an empty line, which servers take as the end of the client's part.
  for (int round = 0; MatchesReply(code, continueReplies) && round < 16; ++round) {
    std::string challenge = Base64Decode(client.SASLLastReplyText());
    code = client.SASLSendResponse(
        Base64Encode(mechanism->ContinueAuthenticate(challenge, host, protocol)));
  }
  if (!MatchesReply(code, okReplies)) client.SASLRaiseLastReplyError();
}
