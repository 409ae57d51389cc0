// The transfer decoders on their own: base64 in pieces, quoted-printable lines, uuencoded
// lines and the encoded words of header fields. Base64 decoded in pieces of any size must give
// the same bytes as decoded at once; the first input byte chooses the piece size.
#include "platform/mime/IdCoders.h"

#include "FuzzInput.h"

using namespace idimap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 16 + 1;
  const std::string_view text = fuzz::Bytes(data + 1, size - 1);
  try {
    const std::string whole = DecodeBase64(text);
    TIdBase64Decoder decoder;
    std::string pieces;
    for (size_t at = 0; at < text.size(); at += piece)
      decoder.Update(text.substr(at, piece), pieces);
    decoder.Final(pieces);
    FUZZ_CHECK(pieces == whole);
    FUZZ_CHECK(whole.size() <= text.size() * 3 / 4 + 3);

    std::string bytes;
    size_t start = 0;
    while (start <= text.size()) {
      size_t lf = text.find('\n', start);
      if (lf == std::string_view::npos) lf = text.size();
      const std::string_view line = text.substr(start, lf - start);
      DecodeQuotedPrintableLine(line, bytes);
      DecodeUULine(line, bytes);
      start = lf + 1;
    }
    DecodeQEncoding(text);
    DecodeHeaderWords(DecodeBytes(text, TIdTextEncoding::EightBit));
  } catch (const Exception&) {
  }
  return 0;
}
