/*
 * Converts text between UTF-16 code units and UTF-8, putting U+FFFD in place of malformed input
 * instead of raising an error, and offers the trimming, comparing, number and message helpers
 * built on such strings. Case mapping works by fixed offsets on ASCII and Latin-1 letters, without
 * a locale, and the caseless comparisons go through the same mapping.
 */
#include "IdString.h"

#include "IdException.h"

namespace idimap {

String FromAscii(std::string_view text) {
  String result;
  result.reserve(text.size());
  // Each byte becomes the code unit of the same value. The loop variable is unsigned because a
  // signed char would widen 0xE9 to 0xFFE9.
  for (unsigned char c : text) result.push_back(static_cast<char16_t>(c));
  return result;
}

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Length of the sequence a lead byte announces, or 0 when it cannot start one.
int Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could start only overlong forms of ASCII, and leads above 0xF4 only values past
  // U+10FFFF, so they give 0, as do the continuation bytes 0x80 to 0xBF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

void AppendCodePoint(String& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // What remains fits in 20 bits, ten for each surrogate: U+1F600 leaves 0xF600, which splits
    // into 0x3D and 0x200 and gives 0xD83D 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The caller must keep surrogates out, since they would be written as three bytes like any other
// value of that size; ToUtf8 joins or replaces them first.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsBlank(char16_t c) {
  // Control characters count as blank along with the space, but the no-break space U+00A0 does
  // not.
  return c <= 32;
}

char16_t LowCaseChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  // The Latin-1 capitals lie 32 below their small letters; 0xD7 in their midst is the
  // multiplication sign.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  return c;
}

}  // namespace

String FromUtf8(std::string_view text) {
  String result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = Utf8SequenceLength(lead);
    if (length == 1) {
      result.push_back(lead);
      ++i;
      continue;
    }
    if (length == 0) {
      result.push_back(kReplacement);
      ++i;
      continue;
    }
    // Keeps the lead's payload bits: for 0xE2, of length 3, the mask is 0x0F and leaves 2; the
    // bytes 0x82 and 0xAC then bring it to 0x20AC.
    char32_t cp = lead & (0xFF >> (length + 1));
    int taken = 1;
    for (; taken < length && i + taken < text.size(); ++taken) {
      const auto next = static_cast<unsigned char>(text[i + taken]);
      if ((next & 0xC0) != 0x80) break;
      // Overlong forms, surrogates and values past U+10FFFF are caught at the second byte.
      if (taken == 1 && ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F) ||
                         (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F))) {
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    if (taken < length) {
      // A broken sequence: one replacement for what was taken, then go on with the next byte.
      result.push_back(kReplacement);
      // taken is at least 1, so the loop always advances. The byte that broke the sequence is
      // looked at anew: E2 82 41 gives one U+FFFD and then the letter A.
      i += taken;
      continue;
    }
    AppendCodePoint(result, cp);
    i += length;
  }
  return result;
}

std::string ToUtf8(StringView text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(result, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                             (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      // Skips the low surrogate, which has just been used together with the high one.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      AppendUtf8(result, kReplacement);  // a lone surrogate has no UTF-8 form
    } else {
      AppendUtf8(result, c);
    }
  }
  return result;
}

String Trim(StringView text) {
  return TrimRight(TrimLeft(text));
}

String TrimLeft(StringView text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  return String(text.substr(start));
}

String TrimRight(StringView text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return String(text.substr(0, end));
}

char16_t UpCaseChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // 0xF7 is the division sign. 0xFF is left alone because its capital, U+0178, lies outside
  // Latin-1.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

String UpperCase(StringView text) {
  String result(text);
  for (auto& c : result) c = UpCaseChar(c);
  return result;
}

String LowerCase(StringView text) {
  String result(text);
  for (auto& c : result) c = LowCaseChar(c);
  return result;
}

bool SameText(StringView a, StringView b) {
  // Mapping case one code unit at a time never changes a length, so texts of different sizes
  // cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpCaseChar(a[i]) != UpCaseChar(b[i])) return false;
  }
  return true;
}

bool StartsText(StringView prefix, StringView text) {
  return text.size() >= prefix.size() && SameText(prefix, text.substr(0, prefix.size()));
}

bool EndsText(StringView suffix, StringView text) {
  // The length test has to come first: for a shorter text the subtraction would wrap around and
  // substr would throw.
  return text.size() >= suffix.size() && SameText(suffix, text.substr(text.size() - suffix.size()));
}

bool StartsStr(StringView prefix, StringView text) {
  return text.starts_with(prefix);
}

bool EndsStr(StringView suffix, StringView text) {
  return text.ends_with(suffix);
}

// Accepts blanks around an optional sign and at least one decimal digit. value is written only on
// success, so a caller's default survives a false result.
bool TryStrToInt(StringView text, int32_t& value) {
  const String trimmed = Trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == u'+' || trimmed[i] == u'-')) {
    negative = trimmed[i] == u'-';
    ++i;
  }
  if (i == trimmed.size()) return false;
  // Accumulate the magnitude in 64 bits; stop as soon as it leaves the 32-bit range.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t magnitude = 0;
  for (; i < trimmed.size(); ++i) {
    const char16_t c = trimmed[i];
    if (c < u'0' || c > u'9') return false;
    magnitude = magnitude * 10 + (c - u'0');
    // Tested after each digit, the magnitude never passes 21474836489, far inside 64 bits. The
    // text -2147483648 is accepted, while the same digits without the minus are refused.
    if (magnitude > limit) return false;
  }
  value = static_cast<int32_t>(negative ? -magnitude : magnitude);
  return true;
}

int32_t StrToInt(StringView text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value)) {
    throw EConvertError(FormatMessage(u"''%s'' is not a valid integer value", {Trim(text)}));
  }
  return value;
}

String IntToStr(int64_t value) {
  return FromAscii(std::to_string(value));
}

// %s and %d both take the next argument as it is, and inserted text is not searched for further
// marks; %% gives one percent sign. Once the arguments run out, a %s or %d stays in the text as
// written, and surplus arguments are ignored.
String FormatMessage(StringView format, std::initializer_list<String> args) {
  String result;
  result.reserve(format.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    if (c == u'%' && i + 1 < format.size()) {
      const char16_t kind = format[i + 1];
      if ((kind == u's' || kind == u'd') && next != args.end()) {
        result += *next++;
        ++i;
        continue;
      }
      if (kind == u'%') {
        result += u'%';
        ++i;
        continue;
      }
    }
    result += c;
  }
  return result;
}

namespace {

// Letters and digits: ASCII ones; beyond ASCII, by block, the Latin-1 letters and everything
// from U+0100 on but the blocks of punctuation and symbols (U+2000 to U+2BFF, U+3000 to
// U+303F) and the surrogates (mostly pictographs).
bool IsWordChar(char16_t c) {
  if (c < 0x80) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
  }
  if (c < 0x100) return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  return !(c >= 0x2000 && c <= 0x2BFF) && !(c >= 0x3000 && c <= 0x303F) &&
         !(c >= 0xD800 && c <= 0xDFFF);
}

}  // namespace

// A secret shorter than MaskAnywhereLength is masked only where no word character touches it:
// "cat", if that short, is masked in "user cat" but not in "category". A longer one is masked
// wherever it is found. from marks the end of the last masked stretch, up to which the text has
// been copied.
String MaskSecret(StringView text, StringView secret, StringView mask) {
  if (secret.empty()) return String(text);
  String out;
  size_t from = 0;
  // The search moves on by one character, because a rejected match can overlap a good one: for a
  // short secret "a a" in "ba a a", the match at 1 touches the b, but the one at 3 counts. Matches
  // that start inside a masked stretch are skipped.
  for (size_t at = text.find(secret); at != StringView::npos; at = text.find(secret, at + 1)) {
    if (at < from) continue;
    const size_t end = at + secret.size();
    const bool startsToken = at == 0 || !IsWordChar(text[at - 1]);
    const bool endsToken = end == text.size() || !IsWordChar(text[end]);
    if (secret.size() < MaskAnywhereLength && (!startsToken || !endsToken)) continue;
    out.append(text.substr(from, at - from));
    out.append(mask);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

String ReplaceAllOf(StringView text, StringView what, StringView with) {
  // An empty what would match at the same place without end, as from would never move.
  if (what.empty()) return String(text);
  String out;
  size_t from = 0;
  // Searching goes on after the match in the original text, so inserted text is not replaced
  // again: "aa" to "b" turns "aaa" into "ba".
  for (size_t at = text.find(what); at != StringView::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

// Splits at the first space only; a tab does not separate. Leading spaces are not skipped, so " a
// b" gives an empty first and "a b" as rest. text must not be a view of first, which is
// overwritten before rest is cut from text.
void SplitFirstWord(StringView text, String& first, String& rest) {
  const size_t space = text.find(u' ');
  if (space == StringView::npos) {
    first = Trim(text);
    rest.clear();
  } else {
    first = Trim(text.substr(0, space));
    rest = Trim(text.substr(space + 1));
  }
}

}  // namespace idimap
