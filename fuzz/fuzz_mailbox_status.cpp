// The mailbox status parse of a SELECT response: every input line is one data line (without its
// leading "* "), and each line also goes through the flag-list parse on its own.
#include "Protocols/IdIMAP4Parsers.h"

#include "FuzzInput.h"
#include "platform/mime/IdMessage.h"

using namespace idimap;

namespace {

constexpr TIdMailFlagSet kAllFlags = 0x3F;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TStringList lines = fuzz::Lines(fuzz::Bytes(data, size));
  for (const String& line : lines) FUZZ_CHECK((ParseFlagList(line) & ~kAllFlags) == 0);

  TIdMailBox mailbox;
  auto alert = [](const String& text) {
    FUZZ_CHECK(!text.empty());
    FUZZ_CHECK(fuzz::IsTrimmed(text));
  };
  try {
    ParseMailboxStatus(mailbox, lines, alert);
  } catch (const Exception&) {
  }
  FUZZ_CHECK((mailbox.Flags & ~kAllFlags) == 0);
  FUZZ_CHECK((mailbox.PermanentFlags & ~kAllFlags) == 0);
  FUZZ_CHECK(mailbox.AccessMode == amReadOnly || mailbox.AccessMode == amReadWrite);
  FUZZ_CHECK(fuzz::IsTrimmed(mailbox.UIDNext) && fuzz::IsTrimmed(mailbox.UIDValidity));
  FUZZ_CHECK(mailbox.MailboxName.empty() && mailbox.Messages->Count() == 0);
  return 0;
}
