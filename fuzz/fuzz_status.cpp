// The STATUS data parse (STATUS and NOTIFY lines) and the SEARCH count: every input line is one
// data line without its leading "* ".
#include "Protocols/IdIMAP4Parsers.h"

#include "FuzzInput.h"

using namespace idimap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TStringList lines = fuzz::Lines(fuzz::Bytes(data, size));
  for (const String& line : lines) {
    String name;
    TIdIMAP4MailboxStatus status;
    const bool parsed = ParseStatusData(line, name, status);
    for (const int64_t value :
         {status.Messages, status.Recent, status.UIDNext, status.UIDValidity, status.Unseen}) {
      FUZZ_CHECK(value >= -1);
      FUZZ_CHECK(parsed || value == -1);
    }
    FUZZ_CHECK(name.size() <= line.size());
    FUZZ_CHECK(CountSearchNumbers(line) >= -1);
  }
  return 0;
}
