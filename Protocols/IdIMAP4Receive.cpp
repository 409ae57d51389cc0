// Reading a message from the connection: the client's own header and body steps.
#include "IdIMAP4.h"
#include "platform/client/IdTCPStream.h"
#include "platform/core/IdWorkReport.h"
#include "platform/mime/IdCharsets.h"
#include "platform/mime/IdMessageReader.h"

namespace idimap {

namespace {

// The body lines of a FETCH body item: up to the terminator, or in IMAP mode also up to the
// " FLAGS (\" line with which a server may close the item.
class FetchBodyLines : public TIdConnectionLines {
 public:
  FetchBodyLines(TIdIMAP4& client, const String& end, bool imapMode)
      : TIdConnectionLines(client, end, TIdTextEncoding::Ascii), imapMode_(imapMode) {}

 protected:
  bool IsEnd(const String& line) const override {
    return line == Terminator() ||
           (imapMode_ && StartsText(u" FLAGS (\\", line) && EndsText(Terminator(), line));
  }

 private:
  bool imapMode_;
};

}  // namespace

String TIdIMAP4::ReadMessageHeader(TIdMessage& message, const String& terminator) {
  TIdIOHandler& io = RequireIOHandler();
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
  TIdIOHandler& io = RequireIOHandler();

  if (message.NoDecode) {
    TMemoryStream raw;
    io.CaptureLines(raw, end, true, TIdTextEncoding::EightBit);
    raw.SetPosition(0);
    message.Body().SetText(DecodeCharset(raw.Data(), message.CharSet));
    return;
  }

  WithWorkReport(*this, wmRead, 0, [&] {
    FetchBodyLines lines(*this, end, imapMode);
    TIdTCPStream parts(*this);
    ReadBodyLines(message, lines, parts, TIdBodyLineText::AsRead);
  });
}

}  // namespace idimap
