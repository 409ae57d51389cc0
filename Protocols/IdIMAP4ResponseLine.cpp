#include "IdIMAP4ResponseLine.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "IdReplyIMAP4.h"

namespace idimap {

namespace {

constexpr StringView kAlert = u"[ALERT]";
constexpr size_t kDiscardChunk = 64 * 1024;

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

bool IsNumber(StringView word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), IsDigit);
}

// The value of a run of digits when it fits in 32 bits, else -1.
int64_t Number32(StringView digits) {
  if (digits.size() > 10) return -1;
  uint64_t value = 0;
  for (char16_t c : digits) value = value * 10 + static_cast<uint64_t>(c - u'0');
  return value <= MaxLiteralSize ? static_cast<int64_t>(value) : -1;
}

// The first word of text and what follows it (not trimmed further).
StringView FirstWord(StringView text, StringView& rest) {
  const size_t space = text.find(u' ');
  if (space == StringView::npos) {
    rest = {};
    return text;
  }
  rest = text.substr(space + 1);
  return text.substr(0, space);
}

// Reads count bytes and keeps none of them.
void SkipBytes(TIdIOHandler& io, uint64_t count) {
  const std::unique_ptr<char[]> chunk(new char[kDiscardChunk]);
  while (count > 0) {
    count -=
        io.ReadSome(chunk.get(), static_cast<size_t>(std::min<uint64_t>(count, kDiscardChunk)));
  }
}

void ReadLiteralInto(TIdIOHandler& io, uint64_t count, uint64_t& budget,
                     TIdIMAP4ResponseLine& line) {
  String& text = line.Text;
  line.LiteralBytes += count;
  text += u"\r\n";
  TIdIMAP4LiteralSpan span;
  span.Start = text.size();
  if (count > LiteralKeepLimit || count > budget) {
    SkipBytes(io, count);
  } else {
    budget -= count;
    text += io.ReadText(static_cast<int64_t>(count));
    span.Kept = true;
  }
  span.Length = text.size() - span.Start;
  line.Literals.push_back(span);
}

void Classify(TIdIMAP4ResponseLine& line) {
  StringView rest;
  const StringView first = FirstWord(line.Head(), rest);
  if (first == u"+") {
    line.Kind = lkContinuation;
  } else if (first == u"*") {
    line.Kind = lkUntagged;
    StringView after;
    StringView key = FirstWord(rest, after);
    if (IsNumber(key)) {
      line.HasNumber = true;
      line.Number = Number32(key);
      key = FirstWord(after, after);
    }
    line.KeyWord = String(key);
  } else {
    line.Kind = lkTagged;
    line.Tag = String(first);
  }
}

// The text of a status line after its status word ("[ALERT] x" of "* OK [ALERT] x" or of
// "C1 NO [ALERT] x"); false for a data line or a continuation.
bool StatusText(StringView head, TIdIMAP4LineKind kind, StringView& text) {
  if (kind == lkContinuation) return false;
  StringView rest;
  const StringView first = FirstWord(head, rest);
  if (kind == lkTagged && IsStatusWord(first)) {  // a bare status line
    text = rest;
    return true;
  }
  const StringView second = FirstWord(rest, text);
  return kind == lkTagged || IsStatusWord(second);
}

// Whether a status line's text opens a response code that its own text so far has not closed:
// only there may a status line carry a literal.
bool OpensResponseCode(StringView text) {
  return StartsStr(u"[", text) && text.find(u']') == StringView::npos;
}

}  // namespace

String TIdIMAP4ResponseLine::AlertText() const {
  StringView rest;
  StringView word = FirstWord(Head(), rest);
  if (!IsStatusWord(word)) word = FirstWord(rest, rest);
  if (!IsStatusWord(word) || !StartsStr(kAlert, rest)) return String();
  return Trim(rest.substr(kAlert.size()));
}

bool TIdIMAP4ResponseLine::IsBye() const {
  return Kind == lkUntagged && !HasNumber && SameText(KeyWord, StatusWords[stBYE]);
}

String TIdIMAP4ResponseLine::ByeText() const {
  if (!IsBye()) return String();
  StringView rest;
  FirstWord(Head(), rest);  // "*"
  FirstWord(rest, rest);    // "BYE"
  return Trim(rest);
}

bool AnnouncedLiteral(StringView piece, uint64_t& count) {
  if (piece.empty() || piece.back() != u'}') return false;
  piece.remove_suffix(1);
  if (!piece.empty() && piece.back() == u'+') piece.remove_suffix(1);
  const size_t open = piece.rfind(u'{');
  if (open == StringView::npos || !IsNumber(piece.substr(open + 1))) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  count = 0;
  for (char16_t c : piece.substr(open + 1)) {
    const auto digit = static_cast<uint64_t>(c - u'0');
    count = count > (kMax - digit) / 10 ? kMax : count * 10 + digit;
  }
  return true;
}

TIdIMAP4ResponseLine ReadIMAP4ResponseLine(TIdIOHandler& io, uint64_t& budget) {
  return FinishIMAP4ResponseLine(io, io.ReadNonBlankLine(), budget);
}

TIdIMAP4ResponseLine FinishIMAP4ResponseLine(TIdIOHandler& io, String firstPiece,
                                             uint64_t& budget) {
  TIdIMAP4ResponseLine line;
  line.Text = std::move(firstPiece);
  line.HeadLength = line.Text.size();
  line.OwnLength = line.HeadLength;
  Classify(line);
  StringView statusText;
  const bool isStatus = StatusText(line.Head(), line.Kind, statusText);
  if (line.Kind == lkContinuation || (isStatus && !OpensResponseCode(statusText))) return line;
  const size_t limit = io.MaxLineLength > 0 ? static_cast<size_t>(io.MaxLineLength) : SIZE_MAX;
  size_t ownText = line.Text.size();
  size_t pieceStart = 0;  // only the last piece can announce the next literal
  uint64_t count = 0;
  while (AnnouncedLiteral(StringView(line.Text).substr(pieceStart), count)) {
    if (count > MaxLiteralSize) {
      TIdReplyIMAP4::RaiseUnexpected(u"Unexpected: Literal size is not a 32-bit number",
                                     StringView(line.Text).substr(pieceStart));
    }
    ReadLiteralInto(io, count, budget, line);
    String piece = TrimRight(io.ReadLine());
    ownText += piece.size();
    line.OwnLength = ownText;
    if (io.MaxLineAction == maException && ownText > limit) {
      throw EIdReadLnMaxLineLengthExceeded(IdText::MaxLineLengthExceeded);
    }
    pieceStart = line.Text.size();
    line.Text += piece;
    // A status line's literal stands inside its response code; once the code closes, the rest
    // is text.
    if (isStatus && piece.find(u']') != String::npos) break;
  }
  return line;
}

}  // namespace idimap
