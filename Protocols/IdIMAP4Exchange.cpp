// The conversation at the level of lines: tagged commands, response collection, the greeting.
#include <cerrno>

#include "IdIMAP4.h"

namespace {

const char16_t* const ByeText =
    u"Server has gracefully disconnected you, possibly because the connection was idle for too "
    u"long.";

bool ContainsExact(const TStringList& words, StringView word) {
  for (const String& w : words) {
    if (w == word) return true;
  }
  return false;
}

// Whether a line ends a response by its first word: it has a space, and the word before it,
// trimmed, is one of the status words.
bool StartsWithStatusWord(StringView line) {
  size_t space = line.find(u' ');
  return space != StringView::npos && IsStatusWord(Trim(line.substr(0, space)));
}

}  // namespace

void TIdIMAP4::DiscardPendingInput() {
  TIdIOHandler& io = *IOHandler();
  // Anything already buffered before a command is sent is unsolicited as well: drop the
  // complete lines there first, then those that arrive while the transport says it has input.
  for (;;) {
    while (io.InputBufferHasLine()) io.ReadLine();
    // A server that sends without line ends must not grow the buffer without limit.
    if (io.InputBufferSize() >= static_cast<size_t>(io.MaxLineLength)) io.ReadLine();
    if (io.ClosedByPeer() || !io.CanRead(MilliSecsToWaitToClearBuffer)) return;
    if (!io.ReadFromSource(0)) return;
  }
}

String TIdIMAP4::SendTaggedCommand(const String& tag, const String& command,
                                   const TStringList& endWords) {
  if (IOHandler() == nullptr) throw EIdNotConnected(IdText::NotConnected);
  DiscardPendingInput();
  try {
    IOHandler()->WriteLine(tag + u" " + command);
  } catch (const EIdSocketError& e) {
    if (e.LastError() == ECONNRESET) {
      SessionState = ssDroppedByServer;
      throw;
    }
    // Any other send failure is left to the response read, which reports a closed connection.
  }
  return CollectResponse(tag, endWords, false);
}

String TIdIMAP4::CollectResponse(const String& expectedTag, const TStringList& endWords,
                                 bool endOnEndWord) {
  if (IOHandler() == nullptr) throw EIdNotConnected(IdText::NotConnected);
  TIdIOHandler& io = *IOHandler();
  const bool byeExpected = ContainsExact(endWords, u"BYE");
  TStringList lines;
  String matchedLine;
  bool matched = false;
  for (;;) {
    String line = io.ReadNonBlankLine();
    if (!byeExpected && StartsText(u"* BYE", line)) {
      SessionState = ssDroppedByServer;
      throw EIdDisconnectedProbablyIdledOut(ByeText);
    }
    if (endOnEndWord) {
      StringView data = StartsStr(u"* ", line) ? StringView(line).substr(2) : StringView(line);
      if (TIdReplyIMAP4::HasEndWord(data, endWords)) {
        matched = true;
        matchedLine = String(data);
      }
    }
    const bool ends = StartsText(expectedTag, line) || StartsWithStatusWord(line) || matched;
    lines.Add(std::move(line));
    if (ends) break;
  }
  TIdReplyIMAP4& reply = LastReply();
  if (matched) {
    // The rest of the response (a literal and its closing lines) is left for the caller.
    reply.Clear();
    reply.SetCode(u"OK");
    reply.Text().Add(matchedLine);
  } else {
    reply.SetFormattedReply(lines);
    reply.SeparateUnmatchedLines(endWords);
  }
  return reply.Code();
}

String TIdIMAP4::ReadGreeting() {
  if (IOHandler() == nullptr) throw EIdNotConnected(IdText::NotConnected);
  TIdIOHandler& io = *IOHandler();
  TStringList lines;
  String status;
  for (;;) {
    String line = io.ReadNonBlankLine();
    String first, rest;
    SplitFirstWord(line, first, rest);
    lines.Add(std::move(line));
    if (IsStatusWord(first)) {
      status = first;
      break;
    }
    if (rest.empty()) continue;
    String second, rest2;
    SplitFirstWord(rest, second, rest2);
    if (IsStatusWord(second)) {
      status = second;
      break;
    }
  }
  LastReply().SetFormattedReply(lines);
  return status;
}
