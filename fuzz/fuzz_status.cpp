// The STATUS data parse (STATUS and NOTIFY lines), the SEARCH count (whole and in pieces, the
// first byte giving their size) and the ESEARCH count: every input line is one data line without
// its leading "* ".
#include "Protocols/IdIMAP4Parsers.h"

#include <string>

#include "FuzzInput.h"
#include "Protocols/IdReplyIMAP4.h"

using namespace idimap;

namespace {

// The SEARCH count over the text after "SEARCH", whole and in pieces of the given size: the
// same count and the same fault.
void CheckSearchCount(StringView line, size_t piece) {
  if (!StartsStr(u"SEARCH", line)) return;
  const StringView text = line.substr(6);
  TIdIMAP4SearchCount whole;
  TIdIMAP4SearchCount::TFault wholeFault = whole.Take(text);
  if (wholeFault == TIdIMAP4SearchCount::sfNone) wholeFault = whole.Finish();
  TIdIMAP4SearchCount pieces;
  TIdIMAP4SearchCount::TFault fault = TIdIMAP4SearchCount::sfNone;
  for (size_t at = 0; at < text.size() && fault == TIdIMAP4SearchCount::sfNone; at += piece) {
    fault = pieces.Take(text.substr(at, piece));
  }
  if (fault == TIdIMAP4SearchCount::sfNone) fault = pieces.Finish();
  FUZZ_CHECK(fault == wholeFault);
  FUZZ_CHECK(pieces.Count() == whole.Count());
  FUZZ_CHECK(whole.Count() <= 0xFFFFFFFFu);
  const int64_t counted = CountSearchNumbers(line);
  FUZZ_CHECK(
      counted ==
          (wholeFault == TIdIMAP4SearchCount::sfNone ? static_cast<int64_t>(whole.Count()) : -1) ||
      (line.size() > 6 && line[6] != u' '));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TStringList lines = fuzz::Lines(fuzz::Bytes(data, size));
  const size_t piece = size > 0 ? data[0] % 16 + 1 : 1;
  for (const String& line : lines) {
    String name;
    TIdIMAP4MailboxStatus status;
    try {
      const bool parsed = ParseStatusData(line, name, status);
      for (const int64_t value :
           {status.Messages, status.Recent, status.UIDNext, status.UIDValidity, status.Unseen}) {
        FUZZ_CHECK(value >= -1 && value <= 0xFFFFFFFF);
        FUZZ_CHECK(parsed || value == -1);
      }
    } catch (const EIdReplyIMAP4Error& e) {
      // A known item's number past 32 bits.
      FUZZ_CHECK(std::string(e.what()).rfind("Unexpected: Number is not a 32-bit number", 0) == 0);
    }
    FUZZ_CHECK(name.size() <= line.size());
    CheckSearchCount(line, piece);
    int64_t count = -1;
    try {
      if (ParseESearchCount(line, u"C5", count) == eaCount) {
        FUZZ_CHECK(count >= 0 && count <= 0xFFFFFFFF);
      }
    } catch (const EIdReplyIMAP4Error& e) {
      FUZZ_CHECK(std::string(e.what()).rfind("Unexpected: Number is not a 32-bit number", 0) == 0);
    }
  }
  return 0;
}
