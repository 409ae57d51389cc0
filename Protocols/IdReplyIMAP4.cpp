/*
 * Turns the lines of one server response into a status code, a tag, Text and ExtraLines. The last
 * line is the status line; those before it are data lines, which must start with "*" and go to
 * Text without it. The text of a tagged status line goes to ExtraLines, that of an untagged or
 * bare one to the end of Text. After a parse, SeparateUnmatchedLines can move the Text lines that
 * match no end word to ExtraLines. Each parse clears the reply first, and a line of the wrong
 * shape raises EIdReplyIMAP4Error, leaving what was stored up to then.
 */
#include "IdReplyIMAP4.h"

#include <algorithm>
#include <utility>

namespace idimap {

namespace {

// The parser's messages, all in one place.
constexpr StringView kEmptyList =
    u"Unexpected: Logic error, SetFormattedReply called with an empty list of parameters";
constexpr StringView kDataLineOneWord =
    u"Unexpected: Non-last response line (i.e. a data line) only contained one word, instead of "
    u"a * followed by one or more words";
constexpr StringView kDataLineNoStar =
    u"Unexpected: Non-last response line (i.e. a data line) did not start with a *";
constexpr StringView kLastLineEmpty =
    u"Unexpected: Response (last) line was empty instead of containing a line with a response "
    u"code like OK, NO, BAD, etc";
constexpr StringView kStarOnly = u"Unexpected: Response (last) line contained only a *";
constexpr StringView kStarOneWord = u"Unexpected: Response (last) line contained only a * (type 2)";
constexpr StringView kStarNoStatus =
    u"Unexpected: Response (last) line started with a * but next word was not a valid response "
    u"like OK, BAD, etc";
constexpr StringView kTagOnly =
    u"Unexpected: Response (last) line started with a command reference (like C41) but nothing "
    u"else";
constexpr StringView kTagOneWord =
    u"Unexpected: Logic error, line starts with a command reference (like C41) but nothing else, "
    u"why was an exception not thrown earlier?";
constexpr StringView kTagNoStatus =
    u"Unexpected: Line starts with a command reference (like C41) but next word was not a valid "
    u"response like OK, BAD, etc";
constexpr StringView kNoStatusLine =
    u"Unexpected: Line does not start with a command reference (like C41), a *, or a valid "
    u"response like OK, BAD, etc";
constexpr StringView kOffendingLine = u", offending line: ";

bool IsAsciiDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

bool IsBlank(StringView text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c <= 32; });
}

}  // namespace

// Compares exactly, case included, so "ok" is not a status word to the parser, although
// IsValidCode() accepts it.
bool IsStatusWord(StringView word) {
  return std::any_of(StatusWords.begin(), StatusWords.end(),
                     [word](const char16_t* status) { return word == status; });
}

TIdReplyIMAP4::TIdReplyIMAP4() {
  Clear();
}

bool TIdReplyIMAP4::IsValidCode(const String& code) const {
  // A blank code, the empty one included, is valid: it stands for a reply that has no code yet.
  if (IsBlank(code)) {
    return true;
  }
  return std::any_of(StatusWords.begin(), StatusWords.end(),
                     [&code](const char16_t* status) { return SameText(code, status); });
}

TStringList& TIdReplyIMAP4::BuildFormattedReply() {
  FormattedReplyBuffer().Clear();
  return FormattedReplyBuffer();
}

void TIdReplyIMAP4::Clear() {
  TIdReply::Clear();
  responseTag_.clear();
  extraLines_.Clear();
}

void TIdReplyIMAP4::RaiseErrorForReply() {
  // The message comes from ExtraLines, where the text of a tagged status line such as "C41 NO ..."
  // is kept.
  throw EIdReplyIMAP4Error(extraLines_.Text());
}

void TIdReplyIMAP4::SetFormattedReply(const TStringList& lines) {
  // A copy, which is also what keeps the caller's list when it is one of ours (Clear empties it).
  TStringList copy(lines);
  ParseLines(copy);
}

void TIdReplyIMAP4::TakeFormattedReply(TStringList& lines) {
  // One of the reply's own lists has to be copied first: ParseLines() clears both before it reads,
  // and the Clear() below would wipe the result.
  if (&lines == &Text() || &lines == &extraLines_) {
    SetFormattedReply(lines);
    return;
  }
  ParseLines(lines);
  lines.Clear();
}

namespace {

// Where the trimmed text after the first space of line lies; empty when there is none.
void RestBounds(StringView line, size_t& begin, size_t& end) {
  // For "* 5 EXISTS " the space is at 1, begin becomes 2 and end goes from 11 back to 10, which
  // bounds "5 EXISTS".
  const size_t space = line.find(u' ');
  begin = end = line.size();
  if (space == StringView::npos) return;
  begin = space + 1;
  while (begin < end && line[begin] <= 32) ++begin;
  while (end > begin && line[end - 1] <= 32) --end;
}

}  // namespace

void TIdReplyIMAP4::ParseLines(TStringList& lines) {
  Clear();
  if (lines.Empty()) {
    RaiseUnexpected(kEmptyList, {});
  }
  std::vector<String>& items = lines.Items();
  // Taken out before the data lines are handled, as TakeDataLines() swaps the list's storage into
  // Text. The status line is parsed last for the same reason: text it had added to Text earlier
  // would be swapped away.
  const String last = std::move(items.back());
  items.pop_back();
  TakeDataLines(items);
  ParseStatusLine(last);
}

void TIdReplyIMAP4::TakeDataLines(std::vector<String>& items) {
  // Each data line becomes its text after "*" in place, and the list itself becomes Text: every
  // line is kept once, not copied. At a line of the wrong shape, Text holds the lines before it.
  size_t kept = 0;
  try {
    for (String& line : items) {
      if (line.empty()) {
        continue;
      }
      StripStar(line);
      // Until an empty line has been skipped, kept and line are the same element, and a string
      // must not be moved onto itself.
      if (&items[kept] != &line) {
        items[kept] = std::move(line);
      }
      ++kept;
    }
  } catch (...) {
    items.resize(kept);
    Text().Items().swap(items);
    throw;
  }
  items.resize(kept);
  Text().Items().swap(items);
}

void TIdReplyIMAP4::StripStar(String& line) {
  size_t begin = 0;
  size_t end = 0;
  RestBounds(line, begin, end);
  if (begin == end) {
    RaiseUnexpected(kDataLineOneWord, line);
  }
  if (Trim(StringView(line).substr(0, line.find(u' '))) != u"*") {
    RaiseUnexpected(kDataLineNoStar, line);
  }
  // The tail is cut first, because erasing the front would shift the text and make end wrong.
  line.erase(end);
  line.erase(0, begin);
}

void TIdReplyIMAP4::ParseStatusLine(const String& last) {
  String first;
  String rest;
  if (last.empty()) {
    RaiseUnexpected(kLastLineEmpty, {});
  }
  SplitFirstWord(last, first, rest);
  // A line that starts with the status word has no tag, so responseTag_ stays empty as Clear()
  // left it.
  if (IsStatusWord(first)) {
    StoreCode(first);
    Text().Add(std::move(rest));
    return;
  }

  // An untagged or tagged status line: the status word is the second word.
  String status;
  String statusText;
  if (first == u"*") {
    if (rest.empty()) {
      RaiseUnexpected(kStarOnly, {});
    }
    responseTag_ = first;
    SplitFirstWord(rest, status, statusText);
    // The status word alone is not enough: "* OK" without text raises, and so does "C41 OK" below.
    if (statusText.empty()) {
      RaiseUnexpected(kStarOneWord, {});
    }
    if (!IsStatusWord(status)) {
      RaiseUnexpected(kStarNoStatus, last);
    }
    StoreCode(status);
    Text().Add(std::move(statusText));
    return;
  }
  if (IsCommandTag(first)) {
    if (rest.empty()) {
      RaiseUnexpected(kTagOnly, last);
    }
    responseTag_ = first;
    SplitFirstWord(rest, status, statusText);
    if (statusText.empty()) {
      RaiseUnexpected(kTagOneWord, last);
    }
    if (!IsStatusWord(status)) {
      RaiseUnexpected(kTagNoStatus, last);
    }
    StoreCode(status);
    // "C41 NO No such mailbox" gives the tag C41, the code NO and "No such mailbox" as the first
    // entry of ExtraLines, apart from the data in Text.
    extraLines_.Add(std::move(statusText));
    return;
  }
  RaiseUnexpected(kNoStatusLine, last);
}

void TIdReplyIMAP4::SeparateUnmatchedLines(const TStringList& endWords) {
  // One pass: lines that stay are moved down in place, the others appended to ExtraLines.
  std::vector<String>& lines = Text().Items();
  size_t moving = 0;
  for (const String& line : lines) {
    // Counted beforehand so that ExtraLines grows only once. Empty lines are not counted, as the
    // loop below drops them.
    if (!line.empty() && !HasEndWord(line, endWords)) ++moving;
  }
  extraLines_.Items().reserve(extraLines_.Count() + moving);
  size_t kept = 0;
  for (String& line : lines) {
    if (line.empty()) {
      continue;
    }
    if (HasEndWord(line, endWords)) {
      if (&lines[kept] != &line) {
        lines[kept] = std::move(line);
      }
      ++kept;
    } else {
      // Appended behind the text of a tagged status line, which therefore stays first in
      // ExtraLines, where ExtractCapabilityCode() looks for it.
      extraLines_.Add(std::move(line));
    }
  }
  lines.resize(kept);
  // Gives memory back only when more lines left than stayed, as with 10 moved and 3 kept.
  if (moving > kept) lines.shrink_to_fit();
}

bool TIdReplyIMAP4::HasEndWord(StringView line, const TStringList& endWords) {
  StringView key = line;
  size_t space = key.find(u' ');
  if (space != StringView::npos) {
    const StringView head = key.substr(0, space);
    // A leading message number or count ("5 EXISTS", "12 FETCH (...)") is not the key word.
    if (!head.empty() && std::all_of(head.begin(), head.end(), IsAsciiDigit)) {
      // "12 FETCH (FLAGS ())" loses "12 " here, and the key is then cut at the next space to
      // "FETCH". In "5 EXISTS" no further space follows, so the whole rest is the key.
      key.remove_prefix(space + 1);
      space = key.find(u' ');
    }
    key = key.substr(0, space);
  }
  return std::any_of(endWords.begin(), endWords.end(),
                     [key](const String& word) { return key == word; });
}

bool TIdReplyIMAP4::IsCommandTag(StringView word) {
  // Needs at least one digit after the "C": "C1" is a tag, while "C" alone and "CAPABILITY" are
  // not.
  return word.size() >= 2 && word[0] == u'C' &&
         std::all_of(word.begin() + 1, word.end(), IsAsciiDigit);
}

void TIdReplyIMAP4::RaiseUnexpected(StringView message, StringView offendingLine) {
  String text(message);
  // The line is quoted only where the caller passes one; the errors about empty or star-only lines
  // have nothing useful to show.
  if (!offendingLine.empty()) {
    text.append(kOffendingLine);
    text.append(offendingLine);
  }
  throw EIdReplyIMAP4Error(std::move(text));
}

}  // namespace idimap
