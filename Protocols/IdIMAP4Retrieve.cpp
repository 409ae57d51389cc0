// Retrieval of headers and whole messages with FETCH, and the per-part progress events.
#include <vector>

#include "IdIMAP4.h"
#include "IdIMAP4Parsers.h"
#include "IdIMAP4Words.h"
#include "platform/rtl/IdSegmentedStream.h"

namespace idimap {

// --- TIdIMAP4WorkHelper -----------------------------------------------------------------------

TIdIMAP4WorkHelper::TIdIMAP4WorkHelper(TIdIMAP4& client)
    : TIdComponent(nullptr), Client(client), SavedRedirect(client.WorkRedirect) {
  client.WorkRedirect = this;
  OnWorkBegin = [&client](TObject* s, TWorkMode m, int64_t n) { client.WorkBeginForPart(s, m, n); };
  OnWork = [&client](TObject* s, TWorkMode m, int64_t n) { client.WorkForPart(s, m, n); };
  OnWorkEnd = [&client](TObject* s, TWorkMode m) { client.WorkEndForPart(s, m); };
}

TIdIMAP4WorkHelper::~TIdIMAP4WorkHelper() {
  Client.WorkRedirect = SavedRedirect;
}

void TIdIMAP4::WorkBeginForPart(TObject*, TWorkMode mode, int64_t countMax) {
  if (OnWorkBeginForPart) OnWorkBeginForPart(this, mode, countMax);
}

void TIdIMAP4::WorkForPart(TObject*, TWorkMode mode, int64_t count) {
  if (OnWorkForPart) OnWorkForPart(this, mode, count);
}

void TIdIMAP4::WorkEndForPart(TObject*, TWorkMode mode) {
  if (OnWorkEndForPart) OnWorkEndForPart(this, mode);
}

// --- The loops over a mailbox -----------------------------------------------------------------

namespace {

// The number of messages a loop takes: all for a negative limit or one above the count.
int32_t MessagesToFetch(int32_t limit, int32_t total) {
  return (limit < 0 || limit > total) ? total : limit;
}

// Fetches messages 1 to the limit into new items of the collection, one at a time, until one
// fetch gives false.
template <class FetchOne>
bool FetchEach(TIdIMAP4& client, TIdMessageCollection* collection, int32_t limit,
               FetchOne fetchOne) {
  client.RequireState(ssSelected);
  if (collection == nullptr) return false;
  const int32_t n = MessagesToFetch(limit, client.Mailbox().TotalMessageCount);
  for (int32_t i = 1; i <= n; ++i) {
    if (!fetchOne(i, collection->Add().Msg())) return false;
  }
  return true;
}

}  // namespace

bool TIdIMAP4::FetchAllHeaders(TIdMessageCollection* collection, int32_t limit) {
  return FetchEach(*this, collection, limit,
                   [this](int32_t i, TIdMessage& message) { return FetchHeader(i, message); });
}

bool TIdIMAP4::FetchAllMessages(TIdMessageCollection* collection, int32_t limit) {
  return FetchEach(*this, collection, limit,
                   [this](int32_t i, TIdMessage& message) { return FetchMessage(i, message); });
}

// --- The FETCH parsers on the client's record -------------------------------------------------

void TIdIMAP4::SplitResponseItems(StringView text, TStringList& items) const {
  idimap::SplitResponseItems(text, items);
}

bool TIdIMAP4::ParseFetchLine(StringView line, StringView command, const TStringList& items) {
  return idimap::ParseFetchLine(*lineStruct_, line, command, items);
}

void TIdIMAP4::ParseFetchTrailer(StringView text) {
  idimap::ParseFetchTrailer(*lineStruct_, text);
}

// --- Single fetches ---------------------------------------------------------------------------

namespace {

// Whether a FETCH data item carries a whole message: RFC822, or BODY[] (the answer to
// BODY.PEEK[]).
bool IsMessageItem(const String& item) {
  return SameText(item, FetchDataItems[fdRFC822]) || StartsText(u"BODY[", item);
}

// Collects the first part of a whole-message fetch's response up to its data line, which it
// leaves parsed in the client's LineStruct and as the only line of LastReply's Text. A complete
// FETCH line without a literal and without the message item is unsolicited (a server may
// announce flag changes at any time): it goes to passedOver and the data line is still to come.
// False when the response ended without one.
bool ReadFetchDataLine(TIdIMAP4& client, const TStringList& endWords,
                       std::vector<String>& passedOver) {
  for (;;) {
    if (client.CollectResponse(client.CurrentCommandTag(), endWords, true) != u"OK") return false;
    const TStringList& text = client.LastReply().Text();
    if (text.Empty()) return false;
    if (!client.ParseFetchLine(text[0], CommandWords[cmdFETCH], {})) return false;
    const TIdIMAPLineStruct& ls = client.LineStruct();
    if (ls.LiteralSize > 0 || !ls.Complete || IsMessageItem(ls.DataItem)) return true;
    passedOver.push_back(text[0]);
  }
}

// Brings the UID and the flags in ls (those of the data line and its trailer) up to date with
// the other FETCH lines of the response for the same message, in the order they came: the lines
// passed over before the data line give way to it, the lines after the trailer replace it.
void MergeFetchUpdates(TIdIMAPLineStruct& ls, const std::vector<String>& before,
                       StringView dataLine, StringView trailer, const TStringList& after) {
  int32_t number;
  if (!TryStrToInt(ls.MessageNumber, number)) return;
  if (!before.empty()) {
    TIdIMAPLineStruct merged;
    for (const String& line : before) MergeFetchUpdate(merged, line, number);
    MergeFetchUpdate(merged, dataLine, number);
    ParseFetchTrailer(merged, trailer);
    ls.UID = merged.UID;
    ls.Flags = merged.Flags;
  }
  for (const String& line : after) MergeFetchUpdate(ls, line, number);
}

}  // namespace

bool TIdIMAP4::FetchHeader(int32_t number, TIdMessage& message) {
  RequireValidNumber(number);
  RequireState(ssSelected);
  TIdIOHandler& io = RequireIOHandler();
  const String item = FetchDataItems[fdRFC822Header];
  io.WriteLine(NextCommandTag() + u" " + CommandWords[cmdFETCH] + u" " + IntToStr(number) + u" (" +
               item + u")");
  const TStringList endWords{CommandWords[cmdFETCH]};
  if (CollectResponse(CurrentCommandTag(), endWords, true) != u"OK") return false;
  if (LastReply().Text().Empty()) return false;
  if (!ParseFetchLine(LastReply().Text()[0], CommandWords[cmdFETCH], {item})) return false;
  // A header sent as {NIL}, as NIL or as a quoted string was not read; {0} is an empty header.
  if (!lineStruct_->HasLiteral) return false;
  const int32_t size = lineStruct_->LiteralSize;

  // The literal shows in the client's own work events, with its size as the expected total.
  String text;
  ReportWorkBegin(wmRead, size);
  try {
    text = io.ReadText(size);
  } catch (...) {
    ReportWorkEnd(wmRead);
    throw;
  }
  ReportWorkEnd(wmRead);

  message.Clear();
  message.SetRawHeaders(text);
  message.ProcessHeaders();
  ParseFetchTrailer(io.ReadNonBlankLine());
  return CollectResponse(CurrentCommandTag(), endWords, false) == u"OK";
}

bool TIdIMAP4::FetchMessage(int32_t number, TIdMessage& message) {
  RequireValidNumber(number);
  return FetchFullMessage(number, false, false, message);
}

bool TIdIMAP4::FetchFullMessage(int32_t number, bool byUID, bool peek, TIdMessage& message) {
  RequireState(ssSelected);
  TIdIOHandler& io = RequireIOHandler();
  String line = NextCommandTag() + u" ";
  if (byUID) line += String(CommandWords[cmdUID]) + u" ";
  line += String(CommandWords[cmdFETCH]) + u" " + IntToStr(number) + u" (" +
          (peek ? FetchDataItems[fdBodyPeek] : FetchDataItems[fdRFC822]) + u")";
  io.WriteLine(line);
  const TStringList endWords{CommandWords[cmdFETCH], CommandWords[cmdUID]};
  std::vector<String> passedOver;
  if (!ReadFetchDataLine(*this, endWords, passedOver)) return false;
  const String dataLine = LastReply().Text()[0];

  message.Clear();
  // {0} is an empty message; {NIL} announces none.
  const bool hasLiteral = lineStruct_->HasLiteral;
  if (hasLiteral && lineStruct_->LiteralSize > 0) {
    // The stream grows with the bytes that arrive, never with the size announced, and without
    // the copies of a contiguous buffer's reallocation.
    TIdSegmentedMemoryStream stream;
    {
      TIdIMAP4WorkHelper helper(*this);
      io.ReadToStream(stream, lineStruct_->LiteralSize);
    }
    stream.SetPosition(0);
    message.LoadFromStream(stream);
  }
  // A data line that announced no literal and closed its list (the message sent as NIL or as a
  // quoted string) was the whole FETCH response line: no trailer follows, and the next line
  // ends the response. No message was read then, so the result is false once the response has
  // been read to its end.
  String trailer;
  if (hasLiteral || !lineStruct_->Complete) {
    trailer = io.ReadNonBlankLine();
    ParseFetchTrailer(trailer);
  }
  if (CollectResponse(CurrentCommandTag(), endWords, false) != u"OK" || !hasLiteral) return false;
  MergeFetchUpdates(*lineStruct_, passedOver, dataLine, trailer, LastReply().Text());
  message.UID = lineStruct_->UID;
  message.Flags = lineStruct_->Flags;
  return true;
}

}  // namespace idimap
