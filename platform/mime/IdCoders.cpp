#include "IdCoders.h"

#include <openssl/evp.h>

#include <array>
#include <optional>

#include "IdCharsets.h"

namespace idimap {

namespace {

constexpr std::array<signed char, 256> MakeBase64Table() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}
constexpr auto kBase64 = MakeBase64Table();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// --- Base64 ---------------------------------------------------------------------------------

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool DecodeBase64Groups(std::string_view text, std::string& out) {
  if (text.empty()) return true;
  const size_t old = out.size();
  out.resize(old + (text.size() + 3) / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + old),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    out.resize(old);
    return false;
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(old + size);
  return true;
}

void TIdBase64Decoder::DecodeQuads(const char* quads, size_t count, std::string& out) {
  DecodeBase64Groups(std::string_view(quads, count), out);
}

void TIdBase64Decoder::Update(std::string_view text, std::string& out) {
  std::string clean;
  clean.reserve(carry_.size() + text.size());
  clean = carry_;
  for (const char c : text) {
    if (kBase64[static_cast<unsigned char>(c)] >= 0 || c == '=') clean += c;
  }
  size_t start = 0;
  for (;;) {
    const size_t whole = (clean.size() - start) / 4 * 4;
    // The first group that holds padding ends a run.
    size_t padded = std::string::npos;
    for (size_t q = start; q < start + whole; q += 4) {
      if (clean[q + 2] == '=' || clean[q + 3] == '=') {
        padded = q;
        break;
      }
      // "=" in the first two places of a group is not base64: the group is dropped.
      if (clean[q] == '=' || clean[q + 1] == '=') {
        padded = q;
        break;
      }
    }
    if (padded == std::string::npos) {
      DecodeQuads(clean.data() + start, whole, out);
      carry_.assign(clean, start + whole, std::string::npos);
      return;
    }
    DecodeQuads(clean.data() + start, padded - start, out);
    const char* g = clean.data() + padded;
    if (g[0] != '=' && g[1] != '=' && !(g[2] == '=' && g[3] != '=')) DecodeQuads(g, 4, out);
    start = padded + 4;
  }
}

void TIdBase64Decoder::Final(std::string& out) {
  // Leftover "=" characters mean nothing; two or three data characters still give bytes.
  std::string rest;
  for (const char c : carry_) {
    if (c != '=') rest += c;
  }
  carry_.clear();
  if (rest.size() < 2) return;
  rest.append(4 - rest.size(), '=');
  DecodeQuads(rest.data(), 4, out);
}

std::string DecodeBase64(std::string_view text) {
  TIdBase64Decoder decoder;
  std::string out;
  decoder.Update(text, out);
  decoder.Final(out);
  return out;
}

// --- Quoted-printable and Q -------------------------------------------------------------------

bool DecodeQuotedPrintableLine(std::string_view line, std::string& out) {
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

std::string DecodeQEncoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// --- uuencode -------------------------------------------------------------------------------

void DecodeUULine(std::string_view line, std::string& out) {
  if (line.empty()) return;
  // Both " " and "`" stand for 0.
  auto value = [](char c) { return static_cast<unsigned>(c - 0x20) & 0x3F; };
  size_t count = value(line[0]);
  size_t i = 1;
  while (count > 0) {
    unsigned quad[4] = {0, 0, 0, 0};
    for (unsigned& q : quad) q = i < line.size() ? value(line[i++]) : 0;
    const unsigned bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    for (int k = 0; k < 3 && count > 0; ++k, --count) {
      out += static_cast<char>((bits >> (16 - 8 * k)) & 0xFF);
    }
  }
}

// --- Encoded words ----------------------------------------------------------------------------

namespace {

struct EncodedWord {
  size_t end;  // index after "?="
  String charset;
  std::string bytes;
};

// Parses an encoded word starting at text[start] ("=?"), or gives nothing.
std::optional<EncodedWord> ParseEncodedWord(StringView text, size_t start) {
  if (text.substr(start, 2) != u"=?") return std::nullopt;
  const size_t q1 = text.find(u'?', start + 2);
  if (q1 == StringView::npos || q1 + 2 >= text.size() || text[q1 + 2] != u'?') return std::nullopt;
  const char16_t coding = text[q1 + 1];
  const size_t q3 = text.find(u"?=", q1 + 3);
  if (q3 == StringView::npos) return std::nullopt;
  const StringView charset = text.substr(start + 2, q1 - start - 2);
  const StringView payload = text.substr(q1 + 3, q3 - q1 - 3);
  if (charset.empty()) return std::nullopt;
  for (const char16_t c : charset) {
    if (c <= u' ' || c > 0x7E) return std::nullopt;
  }
  for (const char16_t c : payload) {
    if (c <= u' ' || c > 0x7E) return std::nullopt;
  }
  EncodedWord word{q3 + 2, String(charset), {}};
  const std::string ascii = EightBitBytes(payload);
  if (coding == u'B' || coding == u'b') {
    word.bytes = DecodeBase64(ascii);
  } else if (coding == u'Q' || coding == u'q') {
    word.bytes = DecodeQEncoding(ascii);
  } else {
    return std::nullopt;
  }
  return word;
}

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

}  // namespace

String DecodeHeaderWords(StringView text) {
  if (text.find(u"=?") == StringView::npos) return String(text);
  String result;
  size_t i = 0;
  // Bytes of adjacent words in one charset, not yet decoded.
  String pendingCharset;
  std::string pendingBytes;
  auto flush = [&] {
    if (!pendingBytes.empty() || !pendingCharset.empty()) {
      result += DecodeCharset(pendingBytes, pendingCharset);
    }
    pendingBytes.clear();
    pendingCharset.clear();
  };
  bool afterWord = false;
  while (i < text.size()) {
    if (text[i] == u'=' && i + 1 < text.size() && text[i + 1] == u'?') {
      if (auto word = ParseEncodedWord(text, i)) {
        if (!pendingCharset.empty() && !SameText(pendingCharset, word->charset)) flush();
        pendingCharset = word->charset;
        pendingBytes += word->bytes;
        i = word->end;
        afterWord = true;
        continue;
      }
    }
    if (afterWord && IsBlank(text[i])) {
      // Blanks count only when no encoded word follows them.
      size_t j = i;
      while (j < text.size() && IsBlank(text[j])) ++j;
      if (j < text.size() && ParseEncodedWord(text, j)) {
        i = j;
        continue;
      }
      flush();
      result.append(text.substr(i, j - i));
      i = j;
      afterWord = false;
      continue;
    }
    flush();
    afterWord = false;
    result += text[i++];
  }
  flush();
  return result;
}

}  // namespace idimap
