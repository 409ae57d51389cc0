// The modified UTF-7 encoder over arbitrary UTF-16 input (two bytes per code unit, low byte
// first). The output must be printable US-ASCII and decode back to the input exactly.
#include "Protocols/IdMUTF7.h"

#include <optional>

#include "FuzzInput.h"

using namespace idimap;

namespace {

int Base64Value(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u',') return 63;
  return -1;
}

// A strict decoder: rejects anything the encoder must never write (padding bits that are not
// zero, more than five leftover bits, an unclosed run, two runs one right after the other).
std::optional<String> Decode(StringView text) {
  String out;
  bool afterRun = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c != u'&') {
      out.push_back(c);
      afterRun = false;
      continue;
    }
    size_t end = text.find(u'-', i + 1);
    if (end == StringView::npos) return std::nullopt;
    if (end == i + 1) {
      out.push_back(u'&');
      i = end;
      afterRun = false;
      continue;
    }
    if (afterRun) return std::nullopt;
    uint32_t buffer = 0;
    int bits = 0;
    for (size_t j = i + 1; j < end; ++j) {
      const int v = Base64Value(text[j]);
      if (v < 0) return std::nullopt;
      buffer = (buffer << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 16) {
        bits -= 16;
        out.push_back(static_cast<char16_t>(buffer >> bits));
        buffer &= (1u << bits) - 1;
      }
    }
    if (bits >= 6 || buffer != 0) return std::nullopt;
    i = end;
    afterRun = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  String name(size / 2, u'\0');
  for (size_t i = 0; i < name.size(); ++i) {
    name[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const TIdMUTF7 codec;
  const String encoded = codec.Encode(name);
  for (const char16_t c : encoded) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  const std::optional<String> decoded = Decode(encoded);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == name);
  return 0;
}
