// A whole-message FETCH decoded while its literal arrives, attachments going to a sink.
#include <utility>
#include <vector>

#include "IdIMAP4.h"
#include "IdIMAP4Parsers.h"
#include "IdIMAP4Words.h"
#include "platform/core/IdWorkReport.h"
#include "platform/io/IdIOHandler.h"
#include "platform/mime/IdAttachmentSink.h"
#include "platform/mime/IdMessage.h"
#include "platform/mime/IdMessageReader.h"
#include "platform/mime/IdStreamSource.h"
#include "platform/rtl/IdFinally.h"

namespace idimap {

namespace {

// The literal's bytes as a stream: reads from the connection, never past the literal's end.
class LiteralStream : public TStream {
 public:
  LiteralStream(TIdIOHandler& io, int64_t size) : io_(io), size_(size) {}

  size_t Read(void* buffer, size_t count) override {
    const int64_t left = size_ - position_;
    if (left <= 0 || count == 0) return 0;
    const size_t n = io_.ReadSome(buffer, static_cast<size_t>(std::min<int64_t>(left, count)));
    position_ += static_cast<int64_t>(n);
    return n;
  }
  void Write(const void*, size_t) override {}
  int64_t Size() const override { return size_; }
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t) override {}

  // Reads what the message reader left of the literal, so that the response stays in step.
  void Drain() {
    char buffer[16 * 1024];
    while (Read(buffer, sizeof buffer) > 0) {
    }
  }

 private:
  TIdIOHandler& io_;
  const int64_t size_;
  int64_t position_ = 0;
};

bool IsNumberText(const String& text, int32_t number) {
  int32_t value;
  return TryStrToInt(text, value) && value == number;
}

// Loads message from the literal as TIdMessage::LoadFromStream does, each attachment's part
// created over the sink.
void LoadMessageStreamed(TIdMessage& message, TStream& literal, TIdAttachmentSink& sink) {
  TIdCreateAttachmentEvent saved =
      std::exchange(message.OnCreateAttachment,
                    [&sink, ordinal = 0](TIdMessage& msg, const TIdHeaderList& headers,
                                         TIdAttachment*& attachment) mutable {
                      auto part = std::make_unique<TIdAttachmentStreamed>(sink, headers, ++ordinal);
                      attachment = part.get();
                      msg.MessageParts().Add(std::move(part));
                    });
  RunThenAlways(
      [&] {
        TIdStreamSource source(literal);
        ReadMessageFrom(message, source);
      },
      [&] { message.OnCreateAttachment = std::move(saved); });
}

}  // namespace

bool TIdIMAP4::FetchMessageStreamed(int32_t number, bool byUID, bool peek, TIdMessage& message,
                                    TIdAttachmentSink& sink) {
  return WithSecretsMasked([&] {
    RequireValidNumber(number);
    RequireState(ssSelected);
    WriteFullMessageFetch(number, byUID, peek);
    try {
      return ReceiveStreamedMessage({number, byUID, false}, message, sink);
    } catch (...) {
      sink.Abandon();
      throw;
    }
  });
}

bool TIdIMAP4::ReceiveStreamedMessage(const TIdIMAP4FetchQuestion& question, TIdMessage& message,
                                      TIdAttachmentSink& sink) {
  const TStringList endWords{CommandWords[cmdFETCH], CommandWords[cmdUID]};
  std::vector<String> updates;
  String dataLine;
  String trailer;
  for (;;) {
    const TIdIMAP4FetchVerdict verdict = SeekFetchAnswer(question, updates);
    if (verdict == fvEnded) {
      sink.Abandon();
      return false;
    }
    dataLine = LastReply().Text()[0];
    message.Clear();
    // Decoded before its UID is known when only the trailer tells it: the sink keeps nothing
    // of it until the commit.
    trailer = ReadStreamedLiteral(message, sink);
    if (verdict == fvAnswer || IsNumberText(lineStruct_->UID, question.Number)) break;
    updates.push_back(dataLine);  // another message's, as its trailer's UID says
    sink.Abandon();
    message.Clear();
  }
  const bool hasLiteral = lineStruct_->HasLiteral;
  if (CollectResponse(CurrentCommandTag(), endWords, false) != StatusWords[stOK] || !hasLiteral) {
    sink.Abandon();
    return false;
  }
  MergeFetchUpdates(*lineStruct_, updates, dataLine, trailer, LastReply().Text());
  message.UID = lineStruct_->UID;
  message.Flags = lineStruct_->Flags;
  sink.Commit();
  return true;
}

String TIdIMAP4::ReadStreamedLiteral(TIdMessage& message, TIdAttachmentSink& sink) {
  TIdIOHandler& io = *IOHandler();
  const TIdIMAPLineStruct& ls = *lineStruct_;
  if (ls.HasLiteral && ls.LiteralSize > 0) {
    TIdIMAP4WorkHelper helper(*this);
    WithWorkReport(io, wmRead, ls.LiteralSize, [&] {
      LiteralStream literal(io, ls.LiteralSize);
      LoadMessageStreamed(message, literal, sink);
      literal.Drain();
    });
  }
  if (!ls.HasLiteral && ls.Complete) return String();
  String trailer = io.ReadNonBlankLine();
  ParseFetchTrailer(trailer);
  return trailer;
}

}  // namespace idimap
