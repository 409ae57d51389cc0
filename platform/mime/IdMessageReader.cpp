#include "IdMessageReader.h"

#include <string>

#include "../core/IdExceptions.h"
#include "IdCharsets.h"
#include "IdMessageParts.h"

namespace idimap {

namespace {

// Adds the header lines up to the first empty line to msg's raw header lines; gives whether an
// empty line ended them (a body follows), false when the source ended first.
bool ReadHeaderLines(TIdMessage& msg, TIdMessageSource& source) {
  String line;
  while (source.ReadLn(line)) {
    if (line.empty()) return true;
    // Header bytes above 0x7F are taken as UTF-8 when they are well-formed UTF-8.
    msg.Headers().Add(DecodeHeaderBytes(EightBitBytes(line)));
  }
  return false;
}

// The body as it came: its lines, decoded with the message's charset.
void ReadRawBody(TIdMessage& msg, TIdMessageSource& source) {
  std::string raw;
  String line;
  while (source.ReadLn(line)) raw.append(EightBitBytes(line)).append("\r\n");
  msg.Body().SetText(DecodeCharset(raw, msg.CharSet));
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

void ReadSinglePartBody(TIdMessage& msg, TIdMessageSource& source) {
  std::unique_ptr<TIdMessageDecoderMIME> decoder = TIdMessageDecoderMIME::ForMessageBody(msg);
  decoder->SetSource(&source);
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

void ReadMessageFrom(TIdMessage& msg, TIdMessageSource& source, bool headersOnly) {
  const bool bodyFollows = ReadHeaderLines(msg, source);
  msg.ProcessHeaders();
  if (!bodyFollows || headersOnly) return;
  if (msg.NoDecode) {
    ReadRawBody(msg, source);
  } else {
    ReadWholeBody(msg, source);
  }
}

void ReadWholeBody(TIdMessage& msg, TIdMessageSource& source) {
  if (SinglePartNeedsDecoder(msg)) {
    ReadSinglePartBody(msg, source);
  } else {
    ReadBodyLines(msg, source, source, TIdBodyLineText::Charset);
  }
}

void ReadBodyLines(TIdMessage& msg, TIdMessageSource& lines, TIdMessageSource& parts,
                   TIdBodyLineText text) {
  std::unique_ptr<TIdMessageDecoder> decoder;
  bool msgEnd = false;
  String line;
  while (!msgEnd && lines.ReadLn(line)) {
    decoder = TIdMessageDecoderList::CheckForStart(msg, line);
    if (decoder) {
      ReadParts(msg, parts, decoder, msgEnd);
    } else if (text == TIdBodyLineText::Charset) {
      msg.Body().Add(DecodeCharset(EightBitBytes(line), msg.CharSet));
    } else {
      msg.Body().Add(line);
    }
  }
}

// --- The part steps -----------------------------------------------------------------------

// A text part: its body decoded into a new TIdText. Gives the decoder of the part after it.
std::unique_ptr<TIdMessageDecoder> ReadTextPart(TIdMessage& msg, TIdMessageDecoder& decoder,
                                                bool& msgEnd) {
  TMemoryStream data;
  std::unique_ptr<TIdMessageDecoder> next = decoder.ReadPartBody(data, msgEnd);
  TIdText& text = msg.MessageParts().Add<TIdText>();
  try {
    const TIdHeaderList& h = decoder.Headers();
    text.SetContentType(h.Values(u"Content-Type"));
    text.SetContentID(h.Values(u"Content-ID"));
    text.SetContentLocation(h.Values(u"Content-Location"));
    text.SetContentDescription(h.Values(u"Content-Description"));
    text.SetContentDisposition(h.Values(u"Content-Disposition"));
    text.SetContentTransfer(h.Values(u"Content-Transfer-Encoding"));
    CopyExtraHeaders(h, text);
    text.Body().SetText(DecodeCharset(data.Data(), text.CharSet));
  } catch (...) {
    msg.MessageParts().Remove(&text);
    throw;
  }
  return next;
}

// An attachment part: its data into an attachment from the message's factory.
std::unique_ptr<TIdMessageDecoder> ReadAttachmentPart(TIdMessage& msg, TIdMessageDecoder& decoder,
                                                      bool& msgEnd) {
  TIdAttachment* attachment = msg.CreateAttachment(decoder.Headers());
  if (attachment == nullptr) throw EIdException(u"Attachment must not be unassigned here!");
  std::unique_ptr<TIdMessageDecoder> next;
  try {
    TStream& data = attachment->PrepareTempStream();
    try {
      next = decoder.ReadPartBody(data, msgEnd);
    } catch (...) {
      attachment->FinishTempStream();
      throw;
    }
    attachment->FinishTempStream();
    const TIdHeaderList& h = decoder.Headers();
    attachment->SetContentType(h.Values(u"Content-Type"));
    attachment->SetContentTransfer(h.Values(u"Content-Transfer-Encoding"));
    attachment->SetContentDisposition(h.Values(u"Content-Disposition"));
    attachment->SetContentID(h.Values(u"Content-ID"));
    attachment->SetContentLocation(h.Values(u"Content-Location"));
    attachment->SetContentDescription(h.Values(u"Content-Description"));
    attachment->FileName = decoder.FileName;
    CopyExtraHeaders(h, *attachment);
  } catch (...) {
    next.reset();
    msg.MessageParts().Remove(attachment);
    throw;
  }
  return next;
}

void ReadParts(TIdMessage& msg, TIdMessageSource& source,
               std::unique_ptr<TIdMessageDecoder>& decoder, bool& msgEnd) {
  while (decoder) {
    decoder->SetSource(&source);
    decoder->ReadPartHeader();
    switch (decoder->PartType) {
      case mcptText:
        decoder = ReadTextPart(msg, *decoder, msgEnd);
        break;
      case mcptAttachment:
        decoder = ReadAttachmentPart(msg, *decoder, msgEnd);
        break;
      case mcptIgnore:
        decoder.reset();
        break;
      case mcptEOF:
        decoder.reset();
        msgEnd = true;
        break;
    }
  }
}

}  // namespace idimap
