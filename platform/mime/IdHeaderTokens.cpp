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

// The specials of each structured grammar, one bit per grammar, and the blanks, for the ASCII
// characters.
constexpr uint8_t kBlankBit = 4;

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
  for (const char c : {' ', '\t', '\r', '\n'}) table[static_cast<unsigned char>(c)] = kBlankBit;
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
  const size_t n = text.size();
  if (n < 2 || text[0] != u'=' || text[1] != u'?') return 0;
  // The charset runs to the first "?", the payload to the first "?=" after the coding; both
  // must be printable ASCII, so the scan stops at the first character that is not.
  size_t q1 = 2;
  while (q1 < n && text[q1] != u'?' && IsWordChar(text[q1])) ++q1;
  if (q1 == 2 || q1 + 2 >= n || text[q1] != u'?' || text[q1 + 2] != u'?') return 0;
  const char16_t coding = text[q1 + 1];
  if (coding != u'B' && coding != u'b' && coding != u'Q' && coding != u'q') return 0;
  size_t q3 = q1 + 3;
  while (q3 + 1 < n && !(text[q3] == u'?' && text[q3 + 1] == u'=') && IsWordChar(text[q3])) ++q3;
  if (q3 + 1 >= n || text[q3] != u'?' || text[q3 + 1] != u'=') return 0;
  if (parts) *parts = {text.substr(2, q1 - 2), coding, text.substr(q1 + 3, q3 - q1 - 3)};
  return q3 + 2;
}

void AppendUnescaped(StringView text, String& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
}

namespace {

bool IsSpecialChar(char16_t c, uint8_t grammarBit) {
  return c < kSpecials.size() && (kSpecials[c] & grammarBit) != 0;
}

size_t SkipBlanks(StringView text, size_t i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

// The end of the delimited token that starts at text[start] and closes with close (nesting on
// open when it is not 0); npos when it does not close.
size_t DelimitedEnd(StringView text, size_t start, char16_t open, char16_t close) {
  int depth = 1;
  for (size_t i = start + 1; i < text.size(); ++i) {
    const char16_t c = text[i];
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

// The length of the encoded word at text[i] that the grammar takes as a token, or 0.
size_t EncodedWordAt(StringView text, size_t i, THeaderGrammar grammar, TEncodedWordParts& word) {
  if (grammar == THeaderGrammar::Mime) return 0;
  const size_t length = MatchEncodedWord(text.substr(i), &word);
  if (length == 0 || grammar == THeaderGrammar::Unstructured) return length;
  // In structured fields a word holds no specials (RFC 2047, section 5), so it never hides the
  // structure around it.
  for (const StringView part : {word.Charset, word.Payload}) {
    for (const char16_t c : part) {
      if (IsSpecialChar(c, SpecialBit(grammar))) return 0;
    }
  }
  return length;
}

size_t AtomEnd(StringView text, size_t i, uint8_t grammarBit) {
  const auto stops = static_cast<uint8_t>(kBlankBit | grammarBit);
  while (i < text.size() && (text[i] >= kSpecials.size() || (kSpecials[text[i]] & stops) == 0)) {
    ++i;
  }
  return i;
}

// Unstructured text runs up to a blank or an encoded word.
size_t TextEnd(StringView text, size_t i) {
  while (i < text.size() && !IsBlank(text[i])) {
    if (text[i] == u'=' && MatchEncodedWord(text.substr(i)) > 0) break;
    ++i;
  }
  return i;
}

// The token of a structured grammar at text[pos]; pos moves past it.
THeaderTokenKind ScanStructured(StringView text, THeaderGrammar grammar, size_t& pos,
                                bool& closed) {
  const char16_t c = text[pos];
  const bool address = grammar == THeaderGrammar::Address;
  if (c == u'"' || (address && c == u'(')) {
    const size_t end =
        c == u'"' ? DelimitedEnd(text, pos, 0, u'"') : DelimitedEnd(text, pos, u'(', u')');
    closed = end != StringView::npos;
    pos = closed ? end : text.size();
    return c == u'"' ? THeaderTokenKind::QuotedString : THeaderTokenKind::Comment;
  }
  if (address && c == u'[') {
    const size_t end = DelimitedEnd(text, pos, 0, u']');
    if (end != StringView::npos) {
      pos = end;
      return THeaderTokenKind::DomainLiteral;
    }
  }
  const uint8_t grammarBit = SpecialBit(grammar);
  if (IsSpecialChar(c, grammarBit)) {
    ++pos;
    return THeaderTokenKind::Special;
  }
  pos = AtomEnd(text, pos + 1, grammarBit);
  return THeaderTokenKind::Atom;
}

}  // namespace

bool THeaderTokenizer::Next(THeaderToken& token) {
  if (pos_ >= text_.size()) return false;
  const size_t start = pos_;
  const char16_t c = text_[pos_];
  token.Closed = true;
  size_t word = 0;
  if (IsBlank(c)) {
    token.Kind = THeaderTokenKind::Blank;
    pos_ = SkipBlanks(text_, pos_ + 1);
  } else if (c == u'=' && (word = EncodedWordAt(text_, pos_, grammar_, token.Word)) > 0) {
    token.Kind = THeaderTokenKind::EncodedWord;
    pos_ += word;
  } else if (grammar_ == THeaderGrammar::Unstructured) {
    token.Kind = THeaderTokenKind::Text;
    pos_ = TextEnd(text_, pos_ + 1);
  } else {
    token.Kind = ScanStructured(text_, grammar_, pos_, token.Closed);
  }
  token.Text = StringView(text_.data() + start, pos_ - start);
  return true;
}

}  // namespace idimap
