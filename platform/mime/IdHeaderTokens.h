/// \file
/// The one scanner of structured and unstructured header text in the mime room: atoms, quoted
/// strings, comments, domain literals, specials, encoded words and blanks, as views into the
/// scanned text. A private header of the room.
#pragma once

#include <cstdint>

#include "../rtl/IdString.h"

namespace idimap {

/// What a header token is.
enum class THeaderTokenKind : uint8_t {
  Atom,           ///< a run of characters that are neither blanks nor specials
  QuotedString,   ///< "..." with backslash escapes
  Comment,        ///< (...) with nesting and backslash escapes
  DomainLiteral,  ///< [...] with backslash escapes
  Special,        ///< one special character of the grammar
  EncodedWord,    ///< =?charset?B|Q?text?= (RFC 2047)
  Blank,          ///< a run of spaces, tabs, CR and LF (folding included)
  Text,           ///< unstructured text: a run up to a blank or an encoded word
};

/// Which grammar the text is scanned by.
enum class THeaderGrammar : uint8_t {
  /// Unstructured fields (Subject): blanks, encoded words anywhere, and text runs; no specials.
  Unstructured,
  /// Address and date fields (RFC 5322): the specials ()<>[]:;@\,." with quoted strings,
  /// comments and domain literals; encoded words without specials where an atom would start.
  Address,
  /// MIME field values (RFC 2045): the tspecials ()<>@,;:\"/[]?= with quoted strings only.
  /// Parentheses and brackets are plain specials: mailers write them unquoted in file names.
  Mime,
};

/// The parts of an encoded word, as views into it.
struct TEncodedWordParts {
  StringView Charset;   ///< as written, a "*language" suffix included
  char16_t Coding = 0;  ///< 'B', 'b', 'Q' or 'q'
  StringView Payload;   ///< the encoded text
};

/// One token: a view into the scanned text, delimiters included.
struct THeaderToken {
  THeaderTokenKind Kind = THeaderTokenKind::Blank;
  StringView Text;         ///< exactly as written
  bool Closed = true;      ///< false for a quoted string or comment that runs to the end unclosed
  TEncodedWordParts Word;  ///< the parts, for an EncodedWord token only

  /// The text without its delimiters ("", (), []; the closing one only when Closed); still with
  /// its backslash escapes.
  StringView Inner() const;
  /// Whether this is the special character c.
  bool IsSpecial(char16_t c) const { return Kind == THeaderTokenKind::Special && Text[0] == c; }
};

/// The length of the encoded word at the start of text, 0 when none starts there; its parts go
/// to parts when given. A word has a charset and a payload of printable ASCII without blanks,
/// and the coding B or Q (either case).
size_t MatchEncodedWord(StringView text, TEncodedWordParts* parts = nullptr);

/// Appends text to out with its backslash escapes resolved: "\x" gives "x"; a backslash at the
/// very end is kept.
void AppendUnescaped(StringView text, String& out);

/// Scans header text token by token. The tokens cover the text in order, without gaps or
/// overlap, and never read outside it. Malformed text gives: an unclosed quoted string or
/// comment runs to the end of the text (Closed false); an unclosed "[" is a special of its own
/// and scanning goes on after it; a backslash at the very end stays inside its token; a broken
/// encoded word is scanned as what its characters are.
class THeaderTokenizer {
 public:
  /// A scanner at the start of text, which must outlive it.
  THeaderTokenizer(StringView text, THeaderGrammar grammar) : text_(text), grammar_(grammar) {}

  /// The next token; false at the end of the text.
  bool Next(THeaderToken& token);
  /// Where the next token starts.
  size_t Position() const { return pos_; }

 private:
  StringView text_;
  THeaderGrammar grammar_;
  size_t pos_ = 0;
};

}  // namespace idimap
