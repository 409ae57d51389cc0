#include "IdSASLOAuth.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace idimap {

namespace {

const char16_t* const EmptyTokenText = u"The token source gave no access token.";
const char16_t* const TokenCharactersText =
    u"The access token holds a character that a bearer token cannot hold.";
const char16_t* const UserControlText = u"The user name holds a control character.";
const char16_t* const HostControlText = u"The host name holds a control character.";
const char16_t* const RefusalDetailFormat = u"Token refused, status: %s";

// A status longer than this is no status a server sends, and is not shown.
constexpr size_t MaxStatusLength = 64;

bool HasControl(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Printable ASCII only, no blank: what RFC 6750 allows in a token and more.
bool IsTokenText(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Reads the members of one JSON object far enough to find a top-level member by name; nested
// values are skipped. Only what an error challenge holds needs to come out right: a string or a
// number (given as its text). Anything malformed gives nothing.
class JsonMemberReader {
 public:
  explicit JsonMemberReader(std::string_view text) : text_(text) {}

  std::optional<std::string> Find(std::string_view name) {
    Blanks();
    if (!Take('{')) return std::nullopt;
    Blanks();
    if (Take('}')) return std::nullopt;
    for (;;) {
      std::optional<std::string> key = ReadString();
      Blanks();
      if (!key || !Take(':')) return std::nullopt;
      Blanks();
      std::optional<std::string> value = ReadValue();
      if (!value) return std::nullopt;
      if (*key == name) return value;
      Blanks();
      if (!Take(',')) return std::nullopt;
      Blanks();
    }
  }

 private:
  void Blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      ++at_;
    }
  }
  bool Take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  // A string; escapes other than \" \\ \/ give nothing (no status needs them).
  std::optional<std::string> ReadString() {
    if (!Take('"')) return std::nullopt;
    std::string value;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return value;
      if (c == '\\') {
        if (at_ >= text_.size()) break;
        c = text_[at_++];
        if (c != '"' && c != '\\' && c != '/') return std::nullopt;
      }
      value += c;
    }
    return std::nullopt;
  }
  // A string's content, or the text of any other value (numbers, true, nested objects).
  std::optional<std::string> ReadValue() {
    if (at_ < text_.size() && text_[at_] == '"') return ReadString();
    const size_t start = at_;
    int depth = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        if (!ReadString()) return std::nullopt;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++at_;
    }
    if (depth != 0 || at_ == start) return std::nullopt;
    std::string_view value = text_.substr(start, at_ - start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                              value.back() == '\n')) {
      value.remove_suffix(1);
    }
    return std::string(value);
  }

  std::string_view text_;
  size_t at_ = 0;
};

// The "status" of an error challenge when it is something to show: printable ASCII, short.
String StatusOf(const std::string& challenge) {
  std::optional<std::string> status = JsonMemberReader(challenge).Find("status");
  if (!status || status->empty() || status->size() > MaxStatusLength) return {};
  for (unsigned char c : *status) {
    if (c < 0x20 || c > 0x7E) return {};
  }
  return FromAscii(*status);
}

}  // namespace

std::string TIdSASLOAuthBase::StartAuthenticate(const std::string&, const String& host,
                                                const String&) {
  status_.clear();
  const String token = TokenSource();
  const std::string tokenBytes = ToUtf8(token);
  if (tokenBytes.empty()) throw EIdSASLException(EmptyTokenText);
  if (!IsTokenText(tokenBytes)) throw EIdSASLException(TokenCharactersText);
  const std::string user = ToUtf8(Username);
  if (HasControl(user)) throw EIdSASLException(UserControlText);
  std::string response = InitialResponse(user, tokenBytes, host);
  token_ = token;
  response_ = EncodeSASLBase64(response);
  return response;
}

std::string TIdSASLOAuthBase::ContinueAuthenticate(const std::string& challenge, const String&,
                                                   const String&) {
  String status = StatusOf(challenge);
  // A status that carries the token is not shown (a server has no reason to echo it).
  if (!token_.empty() && status.find(token_) != String::npos) status.clear();
  status_ = std::move(status);
  return RefusalAnswer();
}

String TIdSASLOAuthBase::RefusalDetail() const {
  return status_.empty() ? String() : FormatMessage(RefusalDetailFormat, {status_});
}

std::vector<String> TIdSASLOAuthBase::Secrets() const {
  if (token_.empty()) return {};
  return {token_, response_};
}

std::string TIdSASLXOAuth2::InitialResponse(const std::string& user, const std::string& token,
                                            const String&) const {
  return "user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01";
}

std::string TIdSASLOAuthBearer::InitialResponse(const std::string& user, const std::string& token,
                                                const String& host) const {
  std::string response = "n,a=";
  for (char c : user) {
    if (c == ',') {
      response += "=2C";
    } else if (c == '=') {
      response += "=3D";
    } else {
      response += c;
    }
  }
  response += ",\x01";
  const std::string hostBytes = ToUtf8(host);
  if (HasControl(hostBytes)) throw EIdSASLException(HostControlText);
  if (!hostBytes.empty()) response += "host=" + hostBytes + "\x01";
  if (Port != 0) response += "port=" + std::to_string(Port) + "\x01";
  return response + "auth=Bearer " + token + "\x01\x01";
}

}  // namespace idimap
