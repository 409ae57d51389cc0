// Retrieval of headers and whole messages with FETCH, and the per-part progress events.
#include <vector>

#include "IdIMAP4.h"
#include "IdIMAP4Parsers.h"
#include "IdIMAP4ResponseLine.h"
#include "IdIMAP4Words.h"
#include "platform/mime/IdMessage.h"
#include "platform/rtl/IdFinally.h"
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
  // A literal count that does not convert is raised with the server's text in it.
  return WithSecretsMasked(
      [&] { return idimap::ParseFetchLine(*lineStruct_, line, command, items); });
}

void TIdIMAP4::ParseFetchTrailer(StringView text) {
  idimap::ParseFetchTrailer(*lineStruct_, text);
}

// --- Single fetches ---------------------------------------------------------------------------

namespace {

// Whether a FETCH data item carries a whole message: RFC822, or BODY[] (the answer to
// BODY.PEEK[]).
bool IsMessageItem(StringView item) {
  return SameText(item, FetchDataItems[fdRFC822]) || SameText(item, u"BODY[]");
}

bool IsNumberText(const String& text, int32_t number) {
  int32_t value;
  return TryStrToInt(text, value) && value == number;
}

}  // namespace

TIdIMAP4::TIdIMAP4FetchVerdict TIdIMAP4::JudgeFetchLine(const TIdIMAP4FetchQuestion& question) {
  const String& data = LastReply().Text()[0];
  const TStringList header{FetchDataItems[fdRFC822Header]};
  if (!ParseFetchLine(data, CommandWords[cmdFETCH], question.Header ? header : TStringList{})) {
    return fvUpdate;
  }
  const TIdIMAPLineStruct& ls = *lineStruct_;
  if (!question.Header && !IsMessageItem(ls.DataItem)) return fvUpdate;
  if (!question.ByUID) return IsNumberText(ls.MessageNumber, question.Number) ? fvAnswer : fvUpdate;
  if (!ls.UID.empty()) return IsNumberText(ls.UID, question.Number) ? fvAnswer : fvUpdate;
  // A UID that comes only after the literal tells whose message it was once that is read.
  return ls.HasLiteral ? fvUndecided : fvUpdate;
}

TIdIMAP4::TIdIMAP4FetchVerdict TIdIMAP4::SeekFetchAnswer(const TIdIMAP4FetchQuestion& question,
                                                         std::vector<String>& updates) {
  const TStringList endWords{CommandWords[cmdFETCH], CommandWords[cmdUID]};
  const String tag = CurrentCommandTag();
  for (;;) {
    if (CollectResponse(tag, question.Header ? TStringList{endWords[0]} : endWords, true) !=
            StatusWords[stOK] ||
        LastReply().Text().Empty()) {
      return fvEnded;
    }
    const TIdIMAP4FetchVerdict verdict = JudgeFetchLine(question);
    if (verdict != fvUpdate) return verdict;
    // Another message's line, or one without the item asked: read whole, literals and all,
    // so that the response stays in step.
    const TIdIMAP4ResponseLine update = FinishResponseLine(u"* " + LastReply().Text()[0]);
    HandUpdate(update, false);
    KeepInResponse(update.HeadLength);
    updates.emplace_back(update.Head());
  }
}

bool TIdIMAP4::FetchHeader(int32_t number, TIdMessage& message) {
  return WithSecretsMasked([&] {
    RequireValidNumber(number);
    RequireState(ssSelected);
    TIdIOHandler& io = RequireIOHandler();
    const String item = FetchDataItems[fdRFC822Header];
    StartResponse();
    io.WriteLine(NextCommandTag() + u" " + CommandWords[cmdFETCH] + u" " + IntToStr(number) +
                 u" (" + item + u")");
    const TStringList endWords{CommandWords[cmdFETCH]};
    std::vector<String> updates;
    if (SeekFetchAnswer({number, false, true}, updates) == fvEnded) return false;
    // A header sent as {NIL}, as NIL or as a quoted string was not read; {0} is an empty header.
    if (!lineStruct_->HasLiteral) {
      if (!lineStruct_->Complete) ParseFetchTrailer(io.ReadNonBlankLine());
      CollectResponse(CurrentCommandTag(), endWords, false);
      return false;
    }
    const String text = ReadHeaderLiteral(lineStruct_->LiteralSize);
    message.Clear();
    message.SetRawHeaders(text);
    message.ProcessHeaders();
    ParseFetchTrailer(io.ReadNonBlankLine());
    return CollectResponse(CurrentCommandTag(), endWords, false) == StatusWords[stOK];
  });
}

String TIdIMAP4::ReadHeaderLiteral(int32_t size) {
  // The literal shows in the client's own work events, with its size as the expected total.
  ReportWorkBegin(wmRead, size);
  return RunThenAlways([&] { return IOHandler()->ReadText(size); }, [&] { ReportWorkEnd(wmRead); });
}

bool TIdIMAP4::FetchMessage(int32_t number, TIdMessage& message) {
  RequireValidNumber(number);
  return FetchFullMessage(number, false, false, message);
}

bool TIdIMAP4::FetchFullMessage(int32_t number, bool byUID, bool peek, TIdMessage& message) {
  return WithSecretsMasked([&] {
    RequireState(ssSelected);
    WriteFullMessageFetch(number, byUID, peek);
    return ReceiveFullMessage({number, byUID, false}, message);
  });
}

void TIdIMAP4::WriteFullMessageFetch(int32_t number, bool byUID, bool peek) {
  TIdIOHandler& io = RequireIOHandler();
  String line = NextCommandTag() + u" ";
  if (byUID) line += String(CommandWords[cmdUID]) + u" ";
  line += String(CommandWords[cmdFETCH]) + u" " + IntToStr(number) + u" (" +
          (peek ? FetchDataItems[fdBodyPeek] : FetchDataItems[fdRFC822]) + u")";
  StartResponse();
  io.WriteLine(line);
}

bool TIdIMAP4::ReceiveFullMessage(const TIdIMAP4FetchQuestion& question, TIdMessage& message) {
  const TStringList endWords{CommandWords[cmdFETCH], CommandWords[cmdUID]};
  std::vector<String> updates;
  String dataLine;
  String trailer;
  // The stream grows with the bytes that arrive, never with the size announced, and without
  // the copies of a contiguous buffer's reallocation.
  TIdSegmentedMemoryStream stream;
  for (;;) {
    const TIdIMAP4FetchVerdict verdict = SeekFetchAnswer(question, updates);
    if (verdict == fvEnded) return false;
    dataLine = LastReply().Text()[0];
    message.Clear();
    trailer = ReadMessageLiteral(stream);
    if (verdict == fvAnswer || IsNumberText(lineStruct_->UID, question.Number)) break;
    updates.push_back(dataLine);  // another message's, as its trailer's UID says
    stream.Clear();
  }
  // {0} is an empty message; {NIL}, NIL or a quoted string announces none, and no message
  // was read then: the result is false once the response has been read to its end.
  const bool hasLiteral = lineStruct_->HasLiteral;
  if (hasLiteral && lineStruct_->LiteralSize > 0) {
    stream.SetPosition(0);
    message.LoadFromStream(stream);
  }
  if (CollectResponse(CurrentCommandTag(), endWords, false) != StatusWords[stOK] || !hasLiteral) {
    return false;
  }
  MergeFetchUpdates(*lineStruct_, updates, dataLine, trailer, LastReply().Text());
  message.UID = lineStruct_->UID;
  message.Flags = lineStruct_->Flags;
  return true;
}

String TIdIMAP4::ReadMessageLiteral(TStream& stream) {
  TIdIOHandler& io = *IOHandler();
  const TIdIMAPLineStruct& ls = *lineStruct_;
  if (ls.HasLiteral && ls.LiteralSize > 0) {
    TIdIMAP4WorkHelper helper(*this);
    io.ReadToStream(stream, ls.LiteralSize);
  }
  // A data line that announced no literal and closed its list was the whole FETCH response
  // line: no trailer follows.
  if (!ls.HasLiteral && ls.Complete) return String();
  String trailer = io.ReadNonBlankLine();
  ParseFetchTrailer(trailer);
  return trailer;
}

}  // namespace idimap
