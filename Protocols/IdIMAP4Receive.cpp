// Reading a message from the connection: the client's own header and body steps.
#include "IdIMAP4.h"

String TIdIMAP4::ReadMessageHeader(TIdMessage& message, const String& terminator) {
  TIdIOHandler& io = *IOHandler();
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
  const bool imapMode = StartsText(u"IMAP", terminator);
  const String end = imapMode ? terminator.substr(4) : terminator;
  TIdIOHandler& io = *IOHandler();
  ReportWorkBegin(wmRead, 0);
  struct EndOnExit {
    TIdIMAP4& self;
    ~EndOnExit() { self.ReportWorkEnd(wmRead); }
  } ender{*this};
  for (;;) {
    String line = io.ReadLine();
    if (line == end || (imapMode && StartsText(u" FLAGS (\\", line) && EndsText(end, line))) break;
    if (StartsStr(u"..", line)) line.erase(0, 1);
    message.Body().Add(line);
  }
}
