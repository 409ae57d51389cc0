#include "IdMessageClient.h"

#include "../mime/IdCharsets.h"
#include "../mime/IdMessageDecoder.h"
#include "../mime/IdTCPStream.h"

namespace {

StringView Unstuffed(const String& line) {
  return line.size() >= 2 && line[0] == u'.' && line[1] == u'.' ? StringView(line).substr(1)
                                                                : StringView(line);
}

TIdIOHandler& HandlerOf(const TIdMessageClient& client) {
  TIdIOHandler* io = client.IOHandler();
  if (io == nullptr) throw EIdNotConnected(IdText::NotConnected);
  return *io;
}

// Whether the body of a message that is not multipart needs its transfer coding undone or is
// an attachment by itself (a lone PDF, say).
bool SinglePartNeedsDecoder(const TIdMessage& msg) {
  if (msg.IsMultipart()) return false;
  const String coding = LowerCase(Trim(msg.ContentTransferEncoding));
  if (coding == u"base64" || coding == u"quoted-printable" || coding == u"x-uuencode" ||
      coding == u"uuencode") {
    return true;
  }
  return !IsTextPartHeader(msg.ContentType, msg.ContentDisposition);
}

void ReadSinglePartBody(TIdMessageClient& client, TIdMessage& msg) {
  std::unique_ptr<TIdMessageDecoderMIME> decoder = TIdMessageDecoderMIME::ForMessageBody(msg);
  decoder->SetSourceStream(std::make_unique<TIdTCPStream>(client));
  decoder->ReadPartHeader();
  bool msgEnd = false;
  if (decoder->PartType == mcptText) {
    TMemoryStream data;
    decoder->ReadPartBody(data, msgEnd);
    msg.Body().SetText(DecodeCharset(data.Data(), msg.CharSet));
  } else {
    ReadAttachmentPart(msg, *decoder, msgEnd);
  }
}

}  // namespace

void TIdMessageClient::ProcessMessage(TIdMessage& msg, bool headerOnly) {
  if (IOHandler() == nullptr) return;
  ReportWorkBegin(wmRead, 0);
  try {
    const String ended = ReadMessageHeader(msg, String());
    if (ended.empty() && !headerOnly) ReadMessageBody(msg, u".");
  } catch (...) {
    ReportWorkEnd(wmRead);
    throw;
  }
  ReportWorkEnd(wmRead);
}

String TIdMessageClient::ReadMessageHeader(TIdMessage& msg, const String& terminator) {
  TIdIOHandler& io = HandlerOf(*this);
  String line;
  for (;;) {
    line = io.ReadLine(TIdTextEncoding::EightBit);
    if (terminator.empty() && line == u".") break;
    if (line == terminator) break;
    // Header bytes above 0x7F are taken as UTF-8 when they are well-formed UTF-8.
    if (!line.empty()) msg.Headers().Add(DecodeHeaderBytes(EightBitBytes(Unstuffed(line))));
  }
  msg.ProcessHeaders();
  return line;
}

void TIdMessageClient::ReadMessageBody(TIdMessage& msg, const String& terminator) {
  TIdIOHandler& io = HandlerOf(*this);
  if (msg.NoDecode) {
    TMemoryStream raw;
    io.CaptureLines(raw, terminator, true, TIdTextEncoding::EightBit);
    msg.Body().SetText(DecodeCharset(raw.Data(), msg.CharSet));
    return;
  }
  ReportWorkBegin(wmRead, 0);
  std::unique_ptr<TIdMessageDecoder> decoder;
  try {
    // The decoders end at ".", so only that terminator lets one read the whole body.
    if (terminator == u"." && SinglePartNeedsDecoder(msg)) {
      ReadSinglePartBody(*this, msg);
    } else {
      bool msgEnd = false;
      while (!msgEnd) {
        const String line = io.ReadLine(TIdTextEncoding::EightBit);
        if (line == terminator) break;
        if (!decoder) decoder = TIdMessageDecoderList::CheckForStart(msg, line);
        if (!decoder) {
          msg.Body().Add(DecodeCharset(EightBitBytes(Unstuffed(line)), msg.CharSet));
          continue;
        }
        ReadParts(msg, *this, decoder, msgEnd);
      }
    }
  } catch (...) {
    decoder.reset();
    ReportWorkEnd(wmRead);
    throw;
  }
  decoder.reset();
  ReportWorkEnd(wmRead);
}
