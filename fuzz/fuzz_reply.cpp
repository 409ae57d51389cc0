// The reply parser with line separation. The first input line holds the command's end words
// (separated by spaces); the other lines are the response, as the exchange collected them.
#include "Protocols/IdReplyIMAP4.h"

#include "FuzzInput.h"

using namespace idimap;

namespace {

bool IsResponseTag(const String& tag) {
  return tag.empty() || tag == u"*" || TIdReplyIMAP4::IsCommandTag(tag);
}

void CheckParsed(const TIdReplyIMAP4& reply) {
  FUZZ_CHECK(IsStatusWord(reply.Code()));
  FUZZ_CHECK(IsResponseTag(reply.ResponseTag()));
  FUZZ_CHECK(reply.ExtraLines().Count() <= 1);
  for (const String& line : reply.Text()) FUZZ_CHECK(fuzz::IsTrimmed(line));
}

void CheckSeparated(const TIdReplyIMAP4& reply, const TStringList& endWords, int nonEmptyBefore,
                    int extraBefore) {
  for (const String& line : reply.Text()) {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(TIdReplyIMAP4::HasEndWord(line, endWords));
  }
  for (int i = extraBefore; i < reply.ExtraLines().Count(); ++i) {
    FUZZ_CHECK(!TIdReplyIMAP4::HasEndWord(reply.ExtraLines()[i], endWords));
  }
  // Every non-empty line either stays or moves; none is lost or doubled.
  FUZZ_CHECK(reply.Text().Count() + reply.ExtraLines().Count() - extraBefore == nonEmptyBefore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TStringList lines = fuzz::Lines(fuzz::Bytes(data, size));
  const TStringList endWords = fuzz::Words(fuzz::TakeFirst(lines));
  TIdReplyIMAP4 reply;
  try {
    reply.SetFormattedReply(lines);
  } catch (const Exception&) {
    FUZZ_CHECK(reply.Code().empty());
    return 0;
  }
  CheckParsed(reply);
  int nonEmpty = 0;
  for (const String& line : reply.Text()) nonEmpty += line.empty() ? 0 : 1;
  const int extraBefore = reply.ExtraLines().Count();
  reply.SeparateUnmatchedLines(endWords);
  CheckSeparated(reply, endWords, nonEmpty, extraBefore);
  // Raising the reply's error must give the system's own exception.
  try {
    reply.RaiseErrorForReply();
  } catch (const EIdReplyIMAP4Error&) {
  }
  return 0;
}
