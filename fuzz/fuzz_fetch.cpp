// FETCH parsing: the item splitter, the data line, the trailer after a literal and the other
// FETCH lines of a response. Input lines: the expected command word (may be empty), the
// requested items separated by spaces (none when empty), the FETCH data line, then any number
// of trailers parsed into the same record, each also merged as another FETCH line.
#include "Protocols/IdIMAP4Parsers.h"

#include <algorithm>

#include "FuzzInput.h"
#include "Protocols/IdIMAP4Words.h"

using namespace idimap;

namespace {

constexpr TIdMailFlagSet kAllFlags = 0x3F;

bool IsCommandWord(StringView word) {
  return std::any_of(CommandWords.begin(), CommandWords.end(),
                     [word](const char16_t* command) { return word == command; });
}

// Only UID and Flags of a record ever change after the data line's parse.
bool SameApartFromUidAndFlags(const TIdIMAPLineStruct& a, const TIdIMAPLineStruct& b) {
  return a.Command == b.Command && a.LiteralSize == b.LiteralSize && a.HasLiteral == b.HasLiteral &&
         a.DataItem == b.DataItem && a.DataValue == b.DataValue && a.Complete == b.Complete &&
         a.MessageNumber == b.MessageNumber && a.IsUntagged == b.IsUntagged;
}

// Every item is a piece of the trimmed text: the splitter only cuts, it never makes text up.
void CheckSplit(StringView text) {
  TStringList items{u"left over"};
  SplitResponseItems(text, items);
  const String trimmed = Trim(text);
  size_t total = 0;
  for (const String& item : items) {
    FUZZ_CHECK(trimmed.find(item) != String::npos);
    total += item.size();
  }
  FUZZ_CHECK(total <= trimmed.size());
}

void CheckLine(const TIdIMAPLineStruct& ls, bool result, StringView expected) {
  FUZZ_CHECK((ls.Flags & ~kAllFlags) == 0);
  FUZZ_CHECK(ls.Command.empty() || IsCommandWord(ls.Command));
  int32_t number;
  FUZZ_CHECK(ls.MessageNumber.empty() || TryStrToInt(ls.MessageNumber, number));
  // A literal follows for a byte count of 0 or more only.
  FUZZ_CHECK(!ls.HasLiteral || ls.LiteralSize >= 0);
  FUZZ_CHECK(ls.HasLiteral || ls.LiteralSize <= 0);
  if (result) {
    FUZZ_CHECK(!ls.Command.empty());
    FUZZ_CHECK(expected.empty() || expected == ls.Command);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TStringList lines = fuzz::Lines(fuzz::Bytes(data, size));
  const String expected = fuzz::TakeFirst(lines);
  const TStringList requested = fuzz::Words(fuzz::TakeFirst(lines));
  const String line = fuzz::TakeFirst(lines);
  CheckSplit(line);

  TIdIMAPLineStruct ls;
  try {
    const bool result = ParseFetchLine(ls, line, expected, requested);
    CheckLine(ls, result, expected);
  } catch (const Exception&) {
  }
  int32_t number = 0;
  TryStrToInt(ls.MessageNumber, number);
  for (const String& trailer : lines) {
    CheckSplit(trailer);
    TIdIMAPLineStruct merged = ls;
    // A line that is not about the same message changes nothing.
    if (!MergeFetchUpdate(merged, trailer, number)) {
      FUZZ_CHECK(merged.UID == ls.UID && merged.Flags == ls.Flags);
    }
    FUZZ_CHECK(SameApartFromUidAndFlags(merged, ls));
    FUZZ_CHECK((merged.Flags & ~kAllFlags) == 0);
    const TIdIMAPLineStruct before = ls;
    ParseFetchTrailer(ls, trailer);
    FUZZ_CHECK(SameApartFromUidAndFlags(ls, before));
    FUZZ_CHECK((ls.Flags & ~kAllFlags) == 0);
  }
  return 0;
}
