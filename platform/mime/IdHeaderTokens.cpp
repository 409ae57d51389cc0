#include "IdHeaderTokens.h"

#include <array>
#include <initializer_list>
#include <string_view>

namespace idimap {

namespace {

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

bool IsWordChar(char16_t c) {
  return c > u' ' && c <= 0x7E;
}

bool AllWordChars(StringView text) {
  for (const char16_t c : text) {
    if (!IsWordChar(c)) return false;
  }
  return true;
}

// The specials of each structured grammar, one bit per grammar, for the ASCII characters.
constexpr uint8_t SpecialBit(THeaderGrammar grammar) {
  return grammar == THeaderGrammar::Address ? 1 : grammar == THeaderGrammar::Mime ? 2 : 0;
}

constexpr void MarkSpecials(std::array<uint8_t, 128>& table, std::string_view specials,
                            THeaderGrammar grammar) {
  for (const char c : specials) {
    uint8_t& entry = table[static_cast<unsigned char>(c)];
    entry = static_cast<uint8_t>(entry | SpecialBit(grammar));
  }
}

constexpr std::array<uint8_t, 128> MakeSpecials() {
  std::array<uint8_t, 128> table{};
  MarkSpecials(table, "()<>[]:;@\\,.\"", THeaderGrammar::Address);  // RFC 5322
  MarkSpecials(table, "()<>@,;:\\\"/[]?=", THeaderGrammar::Mime);   // RFC 2045 tspecials
  return table;
}
constexpr auto kSpecials = MakeSpecials();

}  // namespace

StringView THeaderToken::Inner() const {
  switch (Kind) {
    case THeaderTokenKind::QuotedString:
    case THeaderTokenKind::Comment:
    case THeaderTokenKind::DomainLiteral:
      return Text.substr(1, Text.size() - (Closed ? 2 : 1));
    default:
      return Text;
  }
}

size_t MatchEncodedWord(StringView text, TEncodedWordParts* parts) {
  if (text.substr(0, 2) != u"=?") return 0;
  const size_t q1 = text.find(u'?', 2);
  if (q1 == StringView::npos || q1 + 2 >= text.size() || text[q1 + 2] != u'?') return 0;
  const char16_t coding = text[q1 + 1];
  if (coding != u'B' && coding != u'b' && coding != u'Q' && coding != u'q') return 0;
  const size_t q3 = text.find(u"?=", q1 + 3);
  if (q3 == StringView::npos) return 0;
  const StringView charset = text.substr(2, q1 - 2);
  const StringView payload = text.substr(q1 + 3, q3 - q1 - 3);
  if (charset.empty() || !AllWordChars(charset) || !AllWordChars(payload)) return 0;
  if (parts) *parts = {charset, coding, payload};
  return q3 + 2;
}

String UnescapeQuotedPairs(StringView text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

bool THeaderTokenizer::IsSpecialChar(char16_t c) const {
  return c < kSpecials.size() && (kSpecials[c] & SpecialBit(grammar_)) != 0;
}

size_t THeaderTokenizer::SkipBlanks(size_t i) const {
  while (i < text_.size() && IsBlank(text_[i])) ++i;
  return i;
}

size_t THeaderTokenizer::DelimitedEnd(char16_t open, char16_t close) const {
  int depth = 1;
  for (size_t i = pos_ + 1; i < text_.size(); ++i) {
    const char16_t c = text_[i];
    if (c == u'\\') {
      ++i;  // a backslash at the very end escapes nothing and leaves the loop
    } else if (open != 0 && c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i + 1;
    }
  }
  return StringView::npos;
}

size_t THeaderTokenizer::EncodedWordAt(size_t i) const {
  if (grammar_ == THeaderGrammar::Mime) return 0;
  TEncodedWordParts word;
  const size_t length = MatchEncodedWord(text_.substr(i), &word);
  if (length == 0 || grammar_ == THeaderGrammar::Unstructured) return length;
  // In structured fields a word holds no specials (RFC 2047, section 5), so it never hides the
  // structure around it.
  for (const StringView part : {word.Charset, word.Payload}) {
    for (const char16_t c : part) {
      if (IsSpecialChar(c)) return 0;
    }
  }
  return length;
}

size_t THeaderTokenizer::AtomEnd(size_t i) const {
  while (i < text_.size() && !IsBlank(text_[i]) && !IsSpecialChar(text_[i])) ++i;
  return i;
}

size_t THeaderTokenizer::TextEnd(size_t i) const {
  while (i < text_.size() && !IsBlank(text_[i])) {
    if (text_[i] == u'=' && MatchEncodedWord(text_.substr(i)) > 0) break;
    ++i;
  }
  return i;
}

THeaderTokenKind THeaderTokenizer::ScanStructured(bool& closed) {
  const char16_t c = text_[pos_];
  const bool address = grammar_ == THeaderGrammar::Address;
  if (c == u'"' || (address && c == u'(')) {
    const size_t end = c == u'"' ? DelimitedEnd(0, u'"') : DelimitedEnd(u'(', u')');
    closed = end != StringView::npos;
    pos_ = closed ? end : text_.size();
    return c == u'"' ? THeaderTokenKind::QuotedString : THeaderTokenKind::Comment;
  }
  if (address && c == u'[') {
    const size_t end = DelimitedEnd(0, u']');
    if (end != StringView::npos) {
      pos_ = end;
      return THeaderTokenKind::DomainLiteral;
    }
  }
  if (IsSpecialChar(c)) {
    ++pos_;
    return THeaderTokenKind::Special;
  }
  pos_ = AtomEnd(pos_ + 1);
  return THeaderTokenKind::Atom;
}

bool THeaderTokenizer::Next(THeaderToken& token) {
  if (pos_ >= text_.size()) return false;
  const size_t start = pos_;
  token.Closed = true;
  size_t word = 0;
  if (IsBlank(text_[pos_])) {
    token.Kind = THeaderTokenKind::Blank;
    pos_ = SkipBlanks(pos_);
  } else if ((word = EncodedWordAt(pos_)) > 0) {
    token.Kind = THeaderTokenKind::EncodedWord;
    pos_ += word;
  } else if (grammar_ == THeaderGrammar::Unstructured) {
    token.Kind = THeaderTokenKind::Text;
    pos_ = TextEnd(pos_ + 1);
  } else {
    token.Kind = ScanStructured(token.Closed);
  }
  token.Text = text_.substr(start, pos_ - start);
  return true;
}

}  // namespace idimap
