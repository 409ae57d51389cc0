// The base64 and quoted-printable decoders of the message model as they were before the block
// decoders, one byte at a time: the fuzz target and the benchmark compare the block decoders
// with them, byte for byte and in speed. Nothing else uses them.
#pragma once

#include <string>
#include <string_view>

#include "platform/mime/IdCoders.h"

namespace idimap::perbyte {

inline bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Base64 in pieces: the clean characters of each piece collected, then the groups decoded by
// OpenSSL up to the first padded one, which ends a run.
class Base64Decoder {
 public:
  void Update(std::string_view text, std::string& out) {
    std::string clean;
    clean.reserve(carry_.size() + text.size());
    clean = carry_;
    for (const char c : text) {
      if (IsBase64Char(c) || c == '=') clean += c;
    }
    size_t start = 0;
    for (;;) {
      const size_t whole = (clean.size() - start) / 4 * 4;
      size_t padded = std::string::npos;
      for (size_t q = start; q < start + whole; q += 4) {
        if (clean[q + 2] == '=' || clean[q + 3] == '=' || clean[q] == '=' || clean[q + 1] == '=') {
          padded = q;
          break;
        }
      }
      if (padded == std::string::npos) {
        DecodeBase64Groups(std::string_view(clean.data() + start, whole), out);
        carry_.assign(clean, start + whole, std::string::npos);
        return;
      }
      DecodeBase64Groups(std::string_view(clean.data() + start, padded - start), out);
      const char* g = clean.data() + padded;
      if (g[0] != '=' && g[1] != '=' && !(g[2] == '=' && g[3] != '='))
        DecodeBase64Groups(std::string_view(g, 4), out);
      start = padded + 4;
    }
  }
  void Final(std::string& out) {
    std::string rest;
    for (const char c : carry_) {
      if (c != '=') rest += c;
    }
    carry_.clear();
    if (rest.size() < 2) return;
    rest.append(4 - rest.size(), '=');
    DecodeBase64Groups(rest, out);
  }

 private:
  std::string carry_;
};

inline bool DecodeQuotedPrintableLine(std::string_view line, std::string& out) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  bool soft = false;
  if (!line.empty() && line.back() == '=') {
    soft = true;
    line.remove_suffix(1);
  }
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '=' && i + 2 < line.size()) {
      const int hi = HexValue(line[i + 1]);
      const int lo = HexValue(line[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return soft;
}

}  // namespace idimap::perbyte
