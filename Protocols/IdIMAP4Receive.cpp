// Reading a message from the connection: the client's own header and body steps.
#include "IdIMAP4.h"
#include "platform/mime/IdCharsets.h"
#include "platform/mime/IdMessageDecoder.h"
#include "platform/mime/IdTCPStream.h"

namespace {

TIdIOHandler& Transport(TIdIMAP4& client) {
  TIdIOHandler* io = client.IOHandler();
  if (io == nullptr) throw EIdNotConnected(IdText::NotConnected);
  return *io;
}

// Copies the decoder's header lines that the part's own header list does not name into the
// part's ExtraHeaders, whole ("name=value").
void AddExtraHeaders(const TIdMessageDecoder& decoder, TIdMessagePart& part) {
  part.ExtraHeaders().NameValueSeparator.assign(1, u'=');
  const TIdHeaderList& headers = decoder.Headers();
  for (int i = 0; i < headers.Count(); ++i) {
    if (part.Headers().IndexOfName(headers.Names(i)) < 0) part.ExtraHeaders().Add(headers[i]);
  }
}

// A text part: the body into a memory stream, then a new TIdText with the decoder's content
// headers and the body decoded with the part's charset. On success the decoder of the next
// part replaces the current one; on failure the current one stays for the caller to free.
void ReadTextPart(TIdMessage& message, std::unique_ptr<TIdMessageDecoder>& current, bool& msgEnd) {
  TIdMessageDecoder& decoder = *current;
  TMemoryStream data;
  std::unique_ptr<TIdMessageDecoder> next = decoder.ReadPartBody(data, msgEnd);
  data.SetPosition(0);
  TIdText& text = message.MessageParts().Add<TIdText>();
  try {
    const TIdHeaderList& h = decoder.Headers();
    // ContentType first: it sets CharSet, which the body is decoded with.
    text.SetContentType(h.Values(u"Content-Type"));
    text.SetContentID(h.Values(u"Content-ID"));
    text.SetContentLocation(h.Values(u"Content-Location"));
    text.SetContentDescription(h.Values(u"Content-Description"));
    text.SetContentDisposition(h.Values(u"Content-Disposition"));
    text.SetContentTransfer(h.Values(u"Content-Transfer-Encoding"));
    AddExtraHeaders(decoder, text);
    text.Body().SetText(DecodeCharset(data.Data(), text.CharSet));
  } catch (...) {
    message.MessageParts().Remove(&text);
    next.reset();
    throw;
  }
  current = std::move(next);
}

// An attachment part: the data into the temporary stream of an attachment from the message's
// factory, then the content headers; the decoder's file name wins over the disposition's.
void ReadAttachmentPart(TIdMessage& message, std::unique_ptr<TIdMessageDecoder>& current,
                        bool& msgEnd) {
  TIdMessageDecoder& decoder = *current;
  TIdAttachment* attachment = message.CreateAttachment(decoder.Headers());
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
    AddExtraHeaders(decoder, *attachment);
  } catch (...) {
    next.reset();
    message.MessageParts().Remove(attachment);
    throw;
  }
  current = std::move(next);
}

}  // namespace

String TIdIMAP4::ReadMessageHeader(TIdMessage& message, const String& terminator) {
  TIdIOHandler& io = Transport(*this);
  String line;
  for (;;) {
    line = io.ReadLine();
    if (terminator.empty() && line == u".") break;
    if (line == terminator) break;
    if (!line.empty()) message.Headers().Add(line);
  }
  message.ProcessHeaders();
  return line;
}

void TIdIMAP4::ReadMessageBody(TIdMessage& message, const String& terminator) {
  // "IMAP" before the terminator also ends the body at the " FLAGS (\" line with which a server
  // may close a FETCH body item.
  const bool imapMode = StartsText(u"IMAP", terminator);
  const String end = imapMode ? terminator.substr(4) : terminator;
  TIdIOHandler& io = Transport(*this);

  if (message.NoDecode) {
    TMemoryStream raw;
    io.CaptureLines(raw, end, true, TIdTextEncoding::EightBit);
    raw.SetPosition(0);
    message.Body().SetText(DecodeCharset(raw.Data(), message.CharSet));
    return;
  }

  ReportWorkBegin(wmRead, 0);
  std::unique_ptr<TIdMessageDecoder> decoder;
  try {
    bool msgEnd = false;
    while (!msgEnd) {
      String line = io.ReadLine();
      if (line == end || (imapMode && StartsText(u" FLAGS (\\", line) && EndsText(end, line)))
        break;
      if (!decoder) decoder = TIdMessageDecoderList::CheckForStart(message, line);
      if (!decoder) {
        if (StartsStr(u"..", line)) line.erase(0, 1);
        message.Body().Add(line);
        continue;
      }
      while (decoder) {
        decoder->SetSourceStream(std::make_unique<TIdTCPStream>(*this, 0));
        decoder->ReadPartHeader();
        switch (decoder->PartType) {
          case mcptText:
            ReadTextPart(message, decoder, msgEnd);
            break;
          case mcptAttachment:
            ReadAttachmentPart(message, decoder, msgEnd);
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
  } catch (...) {
    decoder.reset();
    ReportWorkEnd(wmRead);
    throw;
  }
  decoder.reset();
  ReportWorkEnd(wmRead);
}
