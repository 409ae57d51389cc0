// The conversation at the level of lines: tagged commands, response collection, the greeting.
// Every collection is a loop over one response-line step (a line with its literals), each with
// its own rule for where the response ends.
#include <cerrno>

#include "IdIMAP4.h"
#include "IdIMAP4ResponseLine.h"

namespace idimap {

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

// The greeting's status word: the first word, or else the second, when it is a status word.
bool GreetingStatus(StringView line, String& status) {
  String first, rest;
  SplitFirstWord(line, first, rest);
  if (IsStatusWord(first)) {
    status = first;
    return true;
  }
  if (rest.empty()) return false;
  String second, rest2;
  SplitFirstWord(rest, second, rest2);
  if (!IsStatusWord(second)) return false;
  status = second;
  return true;
}

}  // namespace

TIdIMAP4ResponseLine TIdIMAP4::FinishResponseLine(String firstPiece) {
  TIdIMAP4ResponseLine line = FinishIMAP4ResponseLine(*IOHandler(), std::move(firstPiece));
  const String alert = line.AlertText();
  if (!alert.empty()) FireAlert(alert);
  return line;
}

TIdIMAP4ResponseLine TIdIMAP4::NextResponseLine() {
  return FinishResponseLine(IOHandler()->ReadNonBlankLine());
}

void TIdIMAP4::DiscardPendingInput() {
  TIdIOHandler& io = *IOHandler();
  // Anything already buffered before a command is sent is unsolicited as well: drop the
  // complete lines there first (with the literals they announce), then those that arrive while
  // the transport says it has input.
  for (;;) {
    while (io.InputBufferHasLine()) {
      String piece = Trim(io.ReadLine());
      if (!piece.empty()) FinishResponseLine(std::move(piece));
    }
    // A server that sends without line ends must not grow the buffer without limit.
    if (io.InputBufferSize() >= static_cast<size_t>(io.MaxLineLength)) io.ReadLine();
    if (io.ClosedByPeer() || !io.CanRead(MilliSecsToWaitToClearBuffer)) return;
    if (!io.ReadFromSource(0)) return;
  }
}

String TIdIMAP4::SendTaggedCommand(const String& tag, const String& command,
                                   const TStringList& endWords) {
  return WithSecretsMasked([&] {
    RequireIOHandler();
    DiscardPendingInput();
    return SendCommandLine(tag, command, endWords);
  });
}

void TIdIMAP4::WriteCommandPiece(const String& text) {
  try {
    IOHandler()->WriteLine(text);
  } catch (const EIdSocketError& e) {
    if (e.LastError() == ECONNRESET) {
      SessionState = ssDroppedByServer;
      throw;
    }
    // Any other send failure is left to the response read, which reports a closed connection.
  }
}

String TIdIMAP4::SendCommandLine(const String& tag, const String& command,
                                 const TStringList& endWords) {
  WriteCommandPiece(tag + u" " + command);
  return CollectResponse(tag, endWords, false);
}

String TIdIMAP4::CollectResponse(const String& expectedTag, const TStringList& endWords,
                                 bool endOnEndWord) {
  return WithSecretsMasked([&] {
    RequireIOHandler();
    return CollectLines(expectedTag, endWords, endOnEndWord);
  });
}

String TIdIMAP4::CollectLines(const String& expectedTag, const TStringList& endWords,
                              bool endOnEndWord) {
  TIdIOHandler& io = *IOHandler();
  const bool byeExpected = ContainsExact(endWords, u"BYE");
  TStringList lines;
  for (;;) {
    String piece = io.ReadNonBlankLine();
    if (!byeExpected && StartsText(u"* BYE", piece)) {
      SessionState = ssDroppedByServer;
      throw EIdDisconnectedProbablyIdledOut(ByeText);
    }
    // In end-word mode the matching data line ends collection before its literal: the caller
    // reads that itself.
    if (endOnEndWord && StoreMatchedLine(piece, endWords)) return LastReply().Code();
    TIdIMAP4ResponseLine line = FinishResponseLine(std::move(piece));
    const bool ends = StartsText(expectedTag, line.Head()) || StartsWithStatusWord(line.Head());
    lines.Add(std::move(line.Text));
    if (ends) break;
  }
  TIdReplyIMAP4& reply = LastReply();
  reply.TakeFormattedReply(lines);
  reply.SeparateUnmatchedLines(endWords);
  return reply.Code();
}

bool TIdIMAP4::StoreMatchedLine(const String& line, const TStringList& endWords) {
  const StringView data = StartsStr(u"* ", line) ? StringView(line).substr(2) : StringView(line);
  if (!TIdReplyIMAP4::HasEndWord(data, endWords)) return false;
  // The lines before it are dropped; the rest of the response is left for the caller.
  TIdReplyIMAP4& reply = LastReply();
  reply.Clear();
  reply.SetCode(u"OK");
  reply.Text().Add(String(data));
  return true;
}

String TIdIMAP4::ReadGreeting() {
  return WithSecretsMasked([&] {
    RequireIOHandler();
    TStringList lines;
    String status;
    for (;;) {
      TIdIMAP4ResponseLine line = NextResponseLine();
      const bool ends = GreetingStatus(line.Head(), status);
      lines.Add(std::move(line.Text));
      if (ends) break;
    }
    LastReply().TakeFormattedReply(lines);
    return status;
  });
}

String TIdIMAP4::CollectContinuation(const String& tag) {
  // A continuation with an empty challenge arrives as "+" alone once trimmed, which the general
  // collection would not take as the end of an answer; here it is one.
  TStringList lines;
  for (;;) {
    TIdIMAP4ResponseLine line = NextResponseLine();
    const bool ends = StartsText(tag, line.Head()) || line.Kind == lkContinuation;
    if (line.Text == u"+") line.Text = u"+ ";
    lines.Add(std::move(line.Text));
    if (ends) break;
  }
  TIdReplyIMAP4& reply = LastReply();
  reply.TakeFormattedReply(lines);
  // The tagged end of the conversation is read as LOGIN's response is: untagged lines other
  // than OK (such as the CAPABILITY a server sends with its success) go to ExtraLines.
  if (reply.Code() != StatusWords[stContinue]) reply.SeparateUnmatchedLines({u"OK"});
  return reply.Code();
}

}  // namespace idimap
