// The token mechanisms' answer to a server's error challenge (a JSON document). Whatever the
// bytes, the answer is the one the mechanism must send, and the status shown from them is short
// printable ASCII that never carries the token.
#include "platform/sasl/IdSASLOAuth.h"

#include "FuzzInput.h"

using namespace idimap;

namespace {

const char16_t* const kToken = u"ya29.fuzz-token";

template <class Mechanism>
void CheckRefusal(const std::string& challenge, const std::string& expectedAnswer) {
  Mechanism mechanism;
  mechanism.Username = u"joe";
  mechanism.TokenSource = [] { return String(kToken); };
  mechanism.StartAuthenticate({}, u"localhost", u"imap");
  FUZZ_CHECK(mechanism.ContinueAuthenticate(challenge, u"localhost", u"imap") == expectedAnswer);
  const String detail = mechanism.RefusalDetail();
  FUZZ_CHECK(detail.size() <= 100);
  FUZZ_CHECK(detail.find(kToken) == String::npos);
  for (char16_t c : detail) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string challenge(fuzz::Bytes(data, size));
  CheckRefusal<TIdSASLOAuthBearer>(challenge, "\x01");
  CheckRefusal<TIdSASLXOAuth2>(challenge, "");
  return 0;
}
