#include "IdCharsets.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace idimap {

static_assert(std::endian::native == std::endian::little, "UTF-16LE is read into char16_t");

namespace {

bool IsAscii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

// The charset's name as iconv knows it: lower case ASCII, without quotes, language suffix
// (RFC 2231 "utf-8*en") or blanks, with the usual mislabels mapped.
std::string CanonicalName(StringView charset) {
  std::string name;
  for (const char16_t c : Trim(charset)) {
    if (c == u'"' || c == u'\'') continue;
    if (c == u'*') break;
    if (c > 0x7F) return std::string();
    name += static_cast<char>(c >= u'A' && c <= u'Z' ? c + 32 : c);
  }
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"utf8", "utf-8"},
      {"us-ascii", "windows-1252"},
      {"ascii", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"iso8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"iso-8859-8-i", "iso-8859-8"},
      {"gb2312", "gb18030"},
      {"gbk", "gb18030"},
      {"ks_c_5601-1987", "cp949"},
      {"x-sjis", "shift_jis"},
      {"unicode-1-1-utf-7", "utf-7"},
  };
  if (const auto it = aliases.find(name); it != aliases.end()) return it->second;
  return name;
}

// One iconv descriptor per charset and thread, opened on first use: opening is far dearer than
// a conversion, and body lines are converted one at a time.
class IconvCache {
 public:
  ~IconvCache() {
    for (auto& [name, cd] : open_) {
      if (cd != kInvalid) iconv_close(cd);
    }
  }
  iconv_t Get(const std::string& name) {
    auto it = open_.find(name);
    if (it == open_.end()) it = open_.emplace(name, iconv_open("UTF-16LE", name.c_str())).first;
    return it->second;
  }
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

 private:
  std::map<std::string, iconv_t> open_;
};

iconv_t Converter(const std::string& name) {
  thread_local IconvCache cache;
  return cache.Get(name);
}

// Converts with cd; a sequence the charset does not allow becomes U+FFFD, or, with
// latin1Fallback, the byte's own code (windows-1252 leaves five bytes undefined).
String Convert(iconv_t cd, std::string_view bytes, bool latin1Fallback) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  String text;
  text.resize(bytes.size() + 8);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t used = 0;
  while (inLeft > 0) {
    if (text.size() - used < 8) text.resize(text.size() * 2 + 8);
    char* out = reinterpret_cast<char*>(text.data() + used);
    size_t outLeft = (text.size() - used) * sizeof(char16_t);
    const size_t before = outLeft;
    const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
    used += (before - outLeft) / sizeof(char16_t);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      text.resize(text.size() * 2 + 8);
      continue;
    }
    // EILSEQ or an incomplete sequence at the end: replace one byte and go on from the next.
    if (text.size() - used < 1) text.resize(text.size() * 2 + 8);
    text[used++] =
        latin1Fallback ? static_cast<char16_t>(static_cast<unsigned char>(*in)) : u'\uFFFD';
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful charset's shift sequence.
  char* out = reinterpret_cast<char*>(text.data() + used);
  if (text.size() - used < 4) {
    text.resize(used + 8);
    out = reinterpret_cast<char*>(text.data() + used);
  }
  size_t outLeft = (text.size() - used) * sizeof(char16_t);
  const size_t before = outLeft;
  iconv(cd, nullptr, nullptr, &out, &outLeft);
  used += (before - outLeft) / sizeof(char16_t);
  text.resize(used);
  return text;
}

String Windows1252(std::string_view bytes) {
  iconv_t cd = Converter("windows-1252");
  if (cd == IconvCache::kInvalid) return EightBitText(bytes);
  return Convert(cd, bytes, true);
}

String Fallback(std::string_view bytes) {
  return IsValidUtf8(bytes) ? FromUtf8(bytes) : Windows1252(bytes);
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

String DecodeCharset(std::string_view bytes, StringView charset) {
  const std::string name = CanonicalName(charset);
  // ASCII bytes are ASCII text, except in the 7-bit charsets that shift with escapes or "+".
  const bool sevenBit =
      name.starts_with("iso-2022") || name.starts_with("utf-7") || name == "hz-gb-2312";
  if (!sevenBit && IsAscii(bytes)) return EightBitText(bytes);
  if (name.empty()) return Fallback(bytes);
  if (name == "utf-8") return FromUtf8(bytes);
  if (name == "windows-1252") {
    // Text labelled ASCII or Latin-1 is often UTF-8 in truth; windows-1252 text is almost
    // never well-formed UTF-8 by accident.
    return Fallback(bytes);
  }
  iconv_t cd = Converter(name);
  if (cd == IconvCache::kInvalid) return Fallback(bytes);
  return Convert(cd, bytes, false);
}

String DecodeHeaderBytes(std::string_view bytes) {
  if (IsAscii(bytes) || !IsValidUtf8(bytes)) return EightBitText(bytes);
  return FromUtf8(bytes);
}

bool IsKnownCharset(StringView charset) {
  const std::string name = CanonicalName(charset);
  return !name.empty() && Converter(name) != IconvCache::kInvalid;
}

std::string EightBitBytes(StringView text) {
  std::string bytes(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<char>(text[i] & 0xFF);
  return bytes;
}

String EightBitText(std::string_view bytes) {
  String text(bytes.size(), u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
  }
  return text;
}

}  // namespace idimap
