// The block decoders of base64 and quoted-printable against the per-byte ones they replaced
// (tests/support/PerByteCoders.h): on any input, split into pieces of any size, the same bytes
// out and the same soft line breaks. The first input byte chooses the piece size.
#include "platform/mime/IdCoders.h"

#include "FuzzInput.h"
#include "tests/support/PerByteCoders.h"

using namespace idimap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::string_view text = fuzz::Bytes(data + 1, size - 1);

  TIdBase64Decoder block;
  perbyte::Base64Decoder reference;
  std::string blockOut = "x";  // both append to what is there
  std::string referenceOut = "x";
  for (size_t at = 0; at < text.size(); at += piece) {
    block.Update(text.substr(at, piece), blockOut);
    reference.Update(text.substr(at, piece), referenceOut);
    FUZZ_CHECK(blockOut == referenceOut);
  }
  block.Final(blockOut);
  reference.Final(referenceOut);
  FUZZ_CHECK(blockOut == referenceOut);

  blockOut = "y";
  referenceOut = "y";
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = text.substr(start, lf - start);
    FUZZ_CHECK(DecodeQuotedPrintableLine(line, blockOut) ==
               perbyte::DecodeQuotedPrintableLine(line, referenceOut));
    FUZZ_CHECK(blockOut == referenceOut);
    start = lf + 1;
  }
  return 0;
}
