/*
 * Reads one mail message off a connection, header first and then body, and fills a message object.
 * The blank line that ends the header also decides whether a body follows.
 */
#include "IdMessageClient.h"

#include "../core/IdWorkReport.h"
#include "../io/IdIOHandler.h"
#include "../mime/IdCharsets.h"
#include "../mime/IdMessage.h"
#include "../mime/IdMessageReader.h"
#include "IdTCPStream.h"

namespace idimap {

namespace {

// Undoes dot-stuffing: "..a" gives ".a", while "." and ".a" stay as they are. The view points into
// line, so line must outlive it.
StringView Unstuffed(const String& line) {
  return line.size() >= 2 && line[0] == u'.' && line[1] == u'.' ? StringView(line).substr(1)
                                                                : StringView(line);
}

}  // namespace

void TIdMessageClient::ProcessMessage(TIdMessage& msg, bool headerOnly) {
  if (IOHandler() == nullptr) return;
  WithWorkReport(*this, wmRead, 0, [&] {
    // An ending of "." means the message stopped inside its header, so no body is left to read.
    const String ended = ReadMessageHeader(msg, String());
    if (ended.empty() && !headerOnly) ReadMessageBody(msg, u".");
  });
}

String TIdMessageClient::ReadMessageHeader(TIdMessage& msg, const String& terminator) {
  TIdIOHandler& io = RequireIOHandler();
  String line;
  for (;;) {
    line = io.ReadLine(TIdTextEncoding::EightBit);
    if (terminator.empty() && line == u".") break;
    // The raw line is compared, before unstuffing, so a stuffed ".." cannot end the header.
    if (line == terminator) break;
    // Header bytes above 0x7F are taken as UTF-8 when they are well-formed UTF-8.
    if (!line.empty()) msg.Headers().Add(DecodeHeaderBytes(EightBitBytes(Unstuffed(line))));
  }
  msg.ProcessHeaders();
  return line;
}

void TIdMessageClient::ReadMessageBody(TIdMessage& msg, const String& terminator) {
  TIdIOHandler& io = RequireIOHandler();
  if (msg.NoDecode) {
    TMemoryStream raw;
    io.CaptureLines(raw, terminator, true, TIdTextEncoding::EightBit);
    msg.Body().SetText(DecodeCharset(raw.Data(), msg.CharSet));
    return;
  }
  // Inside ProcessMessage this report nests in the outer one, so the work events still fire once.
  WithWorkReport(*this, wmRead, 0, [&] {
    // The decoders end at ".", so only that terminator lets one part run to the end.
    TIdTCPStream parts(*this);
    if (terminator == u".") {
      ReadWholeBody(msg, parts);
    } else {
      TIdConnectionLines lines(*this, terminator);
      ReadBodyLines(msg, lines, parts, TIdBodyLineText::Charset);
    }
  });
}

}  // namespace idimap
