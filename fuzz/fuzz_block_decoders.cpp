// The block decoders of base64 and quoted-printable against the per-byte ones they replaced
// (tests/support/PerByteCoders.h): on any input, split into pieces of any size, the same bytes
// out and the same soft line breaks; a quoted-printable line also whole and in pieces. The first
// input byte chooses the piece size.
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
    const size_t before = referenceOut.size();
    const bool soft = perbyte::DecodeQuotedPrintableLine(line, referenceOut);
    FUZZ_CHECK(DecodeQuotedPrintableLine(line, blockOut) == soft);
    FUZZ_CHECK(blockOut == referenceOut);
    // The same line in pieces gives the same bytes.
    std::string pieces;
    TIdQuotedPrintableDecoder decoder;
    for (size_t at = 0; at < line.size(); at += piece)
      decoder.Update(line.substr(at, piece), pieces);
    FUZZ_CHECK(decoder.EndLine(pieces) == soft);
    FUZZ_CHECK(pieces == referenceOut.substr(before));
    start = lf + 1;
  }
  return 0;
}
