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

// The 6-bit value of a modified base64 character, -1 for any other.
int Sextet(char16_t c) {
  for (int i = 0; i < 64; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

// Decodes the base64 run of an "&...-" shift (without "&" and "-") into UTF-16 code units.
bool DecodeRun(StringView run, String& out) {
  uint32_t buffer = 0;
  int bits = 0;
  for (const char16_t c : run) {
    const int value = Sextet(c);
    if (value < 0) return false;
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 16) {
      bits -= 16;
      out.push_back(static_cast<char16_t>((buffer >> bits) & 0xFFFF));
    }
  }
  // What is left over is padding: fewer than 6 bits, all zero.
  return bits < 6 && (buffer & ((1u << bits) - 1)) == 0 && !run.empty();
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

bool TIdMUTF7::Decode(StringView encoded, String& name) const {
  String out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != u'&') {
      out.push_back(encoded[i]);
      continue;
    }
    const size_t end = encoded.find(u'-', i + 1);
    if (end == StringView::npos) return false;
    if (end == i + 1) {
      out.push_back(u'&');
    } else if (!DecodeRun(encoded.substr(i + 1, end - i - 1), out)) {
      return false;
    }
    i = end;
  }
  name = std::move(out);
  return true;
}

}  // namespace idimap
