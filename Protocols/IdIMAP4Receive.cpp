// Reading a message from the connection: the client's own header and body steps.
#include "IdIMAP4.h"
#include "platform/mime/IdCharsets.h"
#include "platform/mime/IdMessageDecoder.h"

namespace {

TIdIOHandler& Transport(TIdIMAP4& client) {
  TIdIOHandler* io = client.IOHandler();
  if (io == nullptr) throw EIdNotConnected(IdText::NotConnected);
  return *io;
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
      ReadParts(message, *this, decoder, msgEnd);
    }
  } catch (...) {
    decoder.reset();
    ReportWorkEnd(wmRead);
    throw;
  }
  decoder.reset();
  ReportWorkEnd(wmRead);
}
