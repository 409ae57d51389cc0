// The conversation at the level of lines: tagged commands, response collection, the greeting.
// Every collection is a loop over one response-line step (a line with its literals), each with
// its own rule for where the response ends.
#include <cerrno>

#include "IdIMAP4.h"
#include "IdIMAP4ResponseLine.h"
#include "platform/rtl/IdFinally.h"

namespace idimap {

namespace {

const char16_t* const UnsolicitedFloodText =
    u"Server sent more than 16 MiB of unsolicited data before a command; connection closed.";

// The lines and bytes of a response that the client stopped reading.
String ResponseTooLargeText(uint64_t lines, uint64_t bytes) {
  return u"Server sent a response larger than the client takes (" + IntToStr(lines) + u" lines, " +
         IntToStr(bytes) + u" bytes so far); connection closed.";
}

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

// A line without its leading "* ", when it has one.
StringView DataText(StringView line) {
  return StartsStr(u"* ", line) ? line.substr(2) : line;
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

TIdIMAP4ResponseLine TIdIMAP4::FinishResponseLine(String firstPiece, bool byeExpected) {
  TIdIMAP4ResponseLine line =
      FinishIMAP4ResponseLine(*IOHandler(), std::move(firstPiece), literalBudget_);
  CountResponseBytes(line.OwnLength + line.LiteralBytes + 2);
  if (!byeExpected) RaiseIfBye(line);
  return line;
}

TIdIMAP4ResponseLine TIdIMAP4::NextResponseLine(bool byeExpected) {
  return FinishResponseLine(IOHandler()->ReadNonBlankLine(), byeExpected);
}

void TIdIMAP4::RaiseIfBye(const TIdIMAP4ResponseLine& line) {
  if (!line.IsBye()) return;
  SessionState = ssDroppedByServer;
  throw EIdDisconnectedProbablyIdledOut(ByeText, line.ByeText());
}

void TIdIMAP4::StartResponse() {
  alerts_.clear();
  literalBudget_ = ResponseLiteralBudget;
  responseLines_ = 0;
  responseBytes_ = 0;
  responseKept_ = 0;
}

void TIdIMAP4::KeepInResponse(size_t characters) {
  responseKept_ += characters * sizeof(char16_t) + LineKeepCost;
  if (responseKept_ > ResponseKeepLimit) RefuseResponse();
}

void TIdIMAP4::CountResponseBytes(uint64_t bytes, bool newLine) {
  if (newLine) ++responseLines_;
  responseBytes_ += bytes;
  if (responseBytes_ > ResponseReadLimit) RefuseResponse();
}

void TIdIMAP4::RefuseResponse() {
  // The rest of the response is not waited for: the connection is out of step with it.
  TIdMessageClient::Disconnect(false);
  throw EIdResponseTooLarge(ResponseTooLargeText(responseLines_, responseBytes_));
}

String TIdIMAP4::ReadResponseStart() {
  return searchCount_ == nullptr ? IOHandler()->ReadNonBlankLine() : ReadPastSearchAnswers();
}

void TIdIMAP4::QueueAlert(const TIdIMAP4ResponseLine& line, bool inText, size_t textLinesBefore) {
  String text = line.AlertText();
  if (text.empty()) return;
  KeepInResponse(text.size());
  alerts_.push_back({std::move(text), inText, textLinesBefore});
}

void TIdIMAP4::FireQueuedAlerts() {
  // Taken off the queue first: a handler that raises leaves none behind for the next command.
  std::vector<TIdIMAP4QueuedAlert> alerts = std::move(alerts_);
  alerts_.clear();
  for (const TIdIMAP4QueuedAlert& alert : alerts) FireAlert(alert.Text);
}

void TIdIMAP4::DiscardPendingInput() {
  StartResponse();
  TIdIOHandler& io = *IOHandler();
  // Unsolicited literals are never needed: none is kept.
  uint64_t keepNothing = 0;
  uint64_t drained = 0;
  const auto discardLine = [&](String piece) {
    drained += piece.size() + 2;
    piece = Trim(piece);
    if (piece.empty()) return;
    TIdIMAP4ResponseLine line = FinishIMAP4ResponseLine(io, std::move(piece), keepNothing);
    drained += line.Text.size() + line.LiteralBytes;
    QueueAlert(line, false, 0);
    HandUpdate(line, false);
  };
  // Anything already buffered before a command is sent is unsolicited as well: drop the
  // complete lines there first (with the literals they announce), then those that arrive while
  // the transport says it has input. A server that never stops sending is cut off.
  for (;;) {
    while (io.InputBufferHasLine()) {
      discardLine(io.ReadLine());
      if (drained > DrainByteLimit) {
        TIdMessageClient::Disconnect(false);
        throw EIdUnsolicitedFlood(UnsolicitedFloodText);
      }
    }
    // A server that sends without line ends must not grow the buffer without limit.
    if (io.InputBufferSize() >= static_cast<size_t>(io.MaxLineLength)) discardLine(io.ReadLine());
    if (io.ClosedByPeer() || !io.CanRead(MilliSecsToWaitToClearBuffer)) return;
    if (!io.ReadFromSource(0)) return;
  }
}

String TIdIMAP4::SendTaggedCommand(const String& tag, const String& command,
                                   const TStringList& endWords) {
  return WithSecretsMasked([&] {
    RequireIOHandler();
    DiscardPendingInput();
    String code = SendCommandLine(tag, command, endWords);
    FireQueuedAlerts();
    return code;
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

String TIdIMAP4::SendLiveCommand(const String& tag, const String& command,
                                 const TStringList& endWords) {
  dropUpdates_ = true;
  return RunThenAlways([&] { return SendTaggedCommand(tag, command, endWords); },
                       [&] { dropUpdates_ = false; });
}

String TIdIMAP4::SendCommandLine(const String& tag, const String& command,
                                 const TStringList& endWords) {
  WriteCommandPiece(tag + u" " + command);
  bool matched = false;
  return CollectLines(tag, endWords, false, matched);
}

String TIdIMAP4::CollectResponse(const String& expectedTag, const TStringList& endWords,
                                 bool endOnEndWord) {
  return WithSecretsMasked([&] {
    RequireIOHandler();
    bool matched = false;
    String code = CollectLines(expectedTag, endWords, endOnEndWord, matched);
    // The alerts of a response reach OnAlert once it has been read to its end; a data line
    // matched in end-word mode leaves the rest of the response for the caller.
    if (!matched) FireQueuedAlerts();
    return code;
  });
}

String TIdIMAP4::CollectLines(const String& expectedTag, const TStringList& endWords,
                              bool endOnEndWord, bool& matched) {
  const bool byeExpected = ContainsExact(endWords, StatusWords[stBYE]);
  TStringList lines;
  size_t textLines = 0;
  for (;;) {
    String piece = ReadResponseStart();
    // In end-word mode the matching data line ends collection before its literal: the caller
    // reads that itself.
    if (endOnEndWord && StoreMatchedLine(piece, endWords)) {
      matched = true;
      return LastReply().Code();
    }
    TIdIMAP4ResponseLine line = FinishResponseLine(std::move(piece), byeExpected);
    const bool inText =
        line.Kind == lkUntagged && TIdReplyIMAP4::HasEndWord(DataText(line.Head()), endWords);
    QueueAlert(line, inText, textLines);
    const bool handedOver = HandUpdate(line, false);
    if (handedOver && dropUpdates_ && !inText) continue;
    if (inText) ++textLines;
    const bool ends = StartsText(expectedTag, line.Head()) || StartsWithStatusWord(line.Head());
    KeepInResponse(line.OwnLength);
    lines.Add(std::move(line.Text));
    if (ends) break;
  }
  TIdReplyIMAP4& reply = LastReply();
  reply.TakeFormattedReply(lines);
  reply.SeparateUnmatchedLines(endWords);
  return reply.Code();
}

bool TIdIMAP4::StoreMatchedLine(const String& line, const TStringList& endWords) {
  const StringView data = DataText(line);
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
    StartResponse();
    TStringList lines;
    String status;
    for (;;) {
      // A greeting of BYE is the caller's to read (a server too busy, or shutting down).
      TIdIMAP4ResponseLine line = NextResponseLine(true);
      QueueAlert(line, false, 0);
      const bool ends = GreetingStatus(line.Head(), status);
      KeepInResponse(line.OwnLength);
      lines.Add(std::move(line.Text));
      if (ends) break;
    }
    LastReply().TakeFormattedReply(lines);
    FireQueuedAlerts();
    return status;
  });
}

String TIdIMAP4::CollectContinuation(const String& tag) {
  // A continuation with an empty challenge arrives as "+" alone once trimmed, which the general
  // collection would not take as the end of an answer; here it is one.
  TStringList lines;
  for (;;) {
    TIdIMAP4ResponseLine line = NextResponseLine();
    QueueAlert(line, false, 0);
    const bool ends = StartsText(tag, line.Head()) || line.Kind == lkContinuation;
    if (line.Text == u"+") line.Text = u"+ ";
    KeepInResponse(line.OwnLength);
    lines.Add(std::move(line.Text));
    if (ends) break;
  }
  TIdReplyIMAP4& reply = LastReply();
  reply.TakeFormattedReply(lines);
  // The tagged end of the conversation is read as LOGIN's response is: untagged lines other
  // than OK (such as the CAPABILITY a server sends with its success) go to ExtraLines.
  // A continuation leaves the command open: its alerts wait for the tagged end.
  if (reply.Code() != StatusWords[stContinue]) {
    reply.SeparateUnmatchedLines({u"OK"});
    FireQueuedAlerts();
  }
  return reply.Code();
}

}  // namespace idimap
