// The sender and subject as they are shown: the first byte chooses whether the rest is a header
// block in UTF-8 (decoded as a server's literal is: invalid bytes become "?") or UTF-16 code units
// (halves of pairs alone among them) given to the cleaning directly. Every field must come out
// as valid UTF-8 of at most ShownFieldLimit characters without a control or direction
// character; nothing but the system's own exceptions may leave.
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "platform/mime/IdMessageSummary.h"

using namespace idimap;

namespace {

// The code points of valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF), each
// checked; false at the first fault.
bool EachCodePoint(std::string_view bytes, size_t& count, bool (*allowed)(char32_t)) {
  count = 0;
  for (size_t i = 0; i < bytes.size(); ++count) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > bytes.size()) return false;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next >> 6) != 2) return false;
      c = (c << 6) | (next & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || !allowed(c)) return false;
    i += n;
  }
  return true;
}

bool Shown(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  const bool direction = c == 0x061C || c == 0x200E || c == 0x200F ||
                         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  return !control && !direction;
}

void CheckShown(const String& field) {
  const std::string utf8 = ToUtf8(field);
  size_t count = 0;
  FUZZ_CHECK(EachCodePoint(utf8, count, Shown));
  FUZZ_CHECK(count <= ShownFieldLimit);
  FUZZ_CHECK(utf8.empty() || (utf8.front() != ' ' && utf8.back() != ' '));
}

String CodeUnits(std::string_view bytes) {
  String text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::Bytes(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const TIdMessageSummary summary =
        SummarizeHeaderFields(DecodeBytes(bytes, TIdTextEncoding::Ascii));
    CheckShown(summary.From);
    CheckShown(summary.Subject);
  } else {
    const String text = CodeUnits(bytes);
    CheckShown(CleanShownText(text));
    const TIdMessageSummary summary = SummarizeHeaderFields(text);
    CheckShown(summary.From);
    CheckShown(summary.Subject);
  }
  return 0;
}
