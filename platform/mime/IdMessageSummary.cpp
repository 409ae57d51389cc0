#include "IdMessageSummary.h"

#include "IdMessage.h"

namespace idimap {

namespace {

constexpr char32_t kEllipsis = U'\u2026';

// Characters that break a line or space it: shown as one blank.
bool IsBreak(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U' ' ||
         c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

// Characters never shown: controls, and those that turn the direction of what follows (a
// sender's name could otherwise reverse the text after it).
bool IsRemoved(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'\u061C' || c == U'\u200E' ||
         c == U'\u200F' || (c >= U'\u202A' && c <= U'\u202E') || (c >= U'\u2066' && c <= U'\u2069');
}

// The code point at i, and how many code units it takes; a half of a pair without the other
// half gives 0.
char32_t CodePointAt(StringView text, size_t i, size_t& units) {
  const char16_t c = text[i];
  units = 1;
  if (c < 0xD800 || c > 0xDFFF) return c;
  if (c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    units = 2;
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
  }
  return 0;
}

void Append(String& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
    return;
  }
  c -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (c >> 10));
  out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
}

}  // namespace

String CleanShownText(StringView text, size_t limit) {
  std::u32string kept;
  bool blank = false;
  for (size_t i = 0, units = 1; i < text.size(); i += units) {
    const char32_t c = CodePointAt(text, i, units);
    if (IsBreak(c)) {
      blank = !kept.empty();
    } else if (c != 0 && !IsRemoved(c)) {
      if (blank) kept += U' ';
      blank = false;
      kept += c;
      // One more than the limit tells that the text goes on.
      if (kept.size() > limit) break;
    }
  }
  if (kept.size() > limit) {
    kept.resize(limit > 0 ? limit - 1 : 0);
    while (!kept.empty() && kept.back() == U' ') kept.pop_back();
    if (limit > 0) kept += kEllipsis;
  }
  String out;
  for (char32_t c : kept) Append(out, c);
  return out;
}

TIdMessageSummary SummarizeHeaderFields(StringView headerFields) {
  TIdMessage message;
  message.SetRawHeaders(headerFields);
  message.ProcessHeaders();
  TIdMessageSummary summary;
  summary.From = CleanShownText(message.From.Name);
  if (summary.From.empty()) summary.From = CleanShownText(message.From.Address);
  summary.Subject = CleanShownText(message.Subject);
  return summary;
}

}  // namespace idimap
