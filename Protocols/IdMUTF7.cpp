#include "IdMUTF7.h"

#include <array>
#include <cstdint>

namespace idimap {

namespace {

// RFC 4648 base64 with "," in place of "/"; value 0 first. No padding is ever written.
constexpr char16_t kAlphabet[] =
    u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Code units that stand for themselves: printable US-ASCII without "&".
constexpr std::array<bool, 128> kDirect = [] {
  std::array<bool, 128> table{};
  for (int c = 0x20; c <= 0x7E; ++c) {
    table[static_cast<size_t>(c)] = c != u'&';
  }
  return table;
}();

bool IsDirect(char16_t c) {
  return c < kDirect.size() && kDirect[c];
}

}  // namespace

String TIdMUTF7::Encode(StringView name) const {
  String out;
  out.reserve(name.size());
  bool inRun = false;
  int bits = 0;  // bits waiting in the low end of buffer
  uint32_t buffer = 0;

  auto closeRun = [&] {
    if (bits > 0) {
      // The leftover bits, padded with zero bits to one character.
      out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
    }
    out.push_back(u'-');
    inRun = false;
  };

  for (const char16_t c : name) {
    if (IsDirect(c) || c == u'&') {
      if (inRun) {
        closeRun();
      }
      if (c == u'&') {
        out.append(u"&-");
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (!inRun) {
      out.push_back(u'&');
      bits = 0;
      buffer = 0;
      inRun = true;
    }
    buffer = (buffer << 16) | c;
    bits += 16;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  if (inRun) {
    closeRun();
  }
  return out;
}

}  // namespace idimap
