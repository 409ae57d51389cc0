// IDLE, and reading what the server says on its own between commands (after NOTIFY).
#include <algorithm>
#include <chrono>

#include "IdIMAP4.h"
#include "IdIMAP4LiveWords.h"
#include "IdIMAP4ResponseLine.h"
#include "platform/rtl/IdFinally.h"

namespace idimap {

namespace {

using Clock = std::chrono::steady_clock;

// Listens on the connection outside ordinary commands. Idle sends a tagged IDLE, and IdleUntilDone
// then reads updates until it is stopped, due for renewal or silent too long; the first two end
// with DONE and its tagged answer. ReadUpdates sends nothing and reads for a limited time. Both
// take lines through ReadUpdateLine, which queues alerts to be fired once the reading is over.
int32_t MillisecondsSince(Clock::time_point since) {
  return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

// False means an open connection stayed quiet. A closed one gives true, so the caller goes on to
// read instead of polling it further.
bool TIdIMAP4::WaitForLine(int32_t milliseconds) {
  TIdIOHandler& io = *IOHandler();
  return io.InputBufferHasLine() || (!io.ClosedByPeer() && io.CanRead(milliseconds)) ||
         io.ClosedByPeer();
}

TIdIMAP4ResponseLine TIdIMAP4::ReadUpdateLine() {
  TIdIMAP4ResponseLine line = NextResponseLine();
  QueueAlert(line, false, 0);
  HandUpdate(line, true);
  return line;
}

bool TIdIMAP4::Idle(int32_t renewalMs, int32_t readDeadlineMs, const std::function<bool()>& stop,
                    const TIdIMAP4UpdateEvent& onUpdate, int32_t pollMs) {
  return WithSecretsMasked([&] {
    RequireState({ssAuthenticated, ssSelected});
    if (!HasCapability(LiveCapabilities[0])) return false;
    RequireIOHandler();
    DiscardPendingInput();
    const String tag = NextCommandTag();
    WriteCommandPiece(tag + u" " + LiveCommandWords[lcIDLE]);
    // HandUpdate calls the caller's function through this pointer, so it must be cleared even when
    // idling throws.
    updateSink_ = &onUpdate;
    return RunThenAlways(
        [&] { return IdleUntilDone(tag, renewalMs, readDeadlineMs, stop, pollMs); },
        [&] { updateSink_ = nullptr; });
  });
}

bool TIdIMAP4::IdleUntilDone(const String& tag, int32_t renewalMs, int32_t readDeadlineMs,
                             const std::function<bool()>& stop, int32_t pollMs) {
  // Up to the "+" that says idling began; a tagged answer instead ends it at once.
  for (;;) {
    TIdIMAP4ResponseLine line = ReadUpdateLine();
    if (line.Kind == lkContinuation) break;
    if (line.Kind == lkTagged && StartsText(tag, line.Head())) {
      TStringList lines;
      lines.Add(std::move(line.Text));
      LastReply().TakeFormattedReply(lines);
      FireQueuedAlerts();
      return false;
    }
  }
  const Clock::time_point began = Clock::now();
  Clock::time_point lastInput = began;
  while (!(stop && stop())) {
    const int32_t renewalLeftMs = renewalMs - MillisecondsSince(began);
    if (renewalLeftMs <= 0) break;
    const int32_t silentMs = MillisecondsSince(lastInput);
    if (silentMs > readDeadlineMs) throw EIdReadTimeout(IdText::ReadTimeout);
    // A look lasts until the renewal or just past the deadline, pollMs at most; the transport
    // may end it sooner (a stop, a wake of the caller's), and stop is asked again.
    int64_t waitMs = std::min<int64_t>(renewalLeftMs, int64_t{readDeadlineMs} - silentMs + 1);
    if (pollMs > 0) waitMs = std::min<int64_t>(waitMs, pollMs);
    if (!WaitForLine(static_cast<int32_t>(waitMs))) continue;
    lastInput = Clock::now();
    ReadUpdateLine();
  }
  // The deadline counts the silence since the last input: the answer to DONE must come within
  // what is left of it, or the connection is dead.
  return FinishIdle(tag, std::max(readDeadlineMs - MillisecondsSince(lastInput), 1));
}

bool TIdIMAP4::FinishIdle(const String& tag, int32_t answerMs) {
  // What the caller needs next goes in the same write as DONE: all of it in one round trip.
  const TIdIMAP4Recount recount =
      idleFollowUp_ != nullptr && *idleFollowUp_ ? (*idleFollowUp_)() : TIdIMAP4Recount{};
  std::vector<String> tags;
  if (recount.Empty()) {
    IOHandler()->WriteLine(LiveCommandWords[lcDONE]);
  } else {
    const String commands = RecountCommands(recount, tags);
    IOHandler()->Write(String(LiveCommandWords[lcDONE]) + u"\r\n" + commands);
  }
  const String code = ReadDoneAnswer(tag, answerMs);
  if (!tags.empty()) ReadRecountAnswers(recount, tags, *idleAnswers_);
  return code == StatusWords[stOK];
}

String TIdIMAP4::ReadDoneAnswer(const String& tag, int32_t answerMs) {
  TIdIOHandler& io = *IOHandler();
  const int32_t savedTimeout = io.ReadTimeout;
  io.ReadTimeout = answerMs;
  bool matched = false;
  dropUpdates_ = true;
  const String code = RunThenAlways([&] { return CollectLines(tag, {}, false, matched); },
                                    [&] {
                                      io.ReadTimeout = savedTimeout;
                                      dropUpdates_ = false;
                                    });
  FireQueuedAlerts();
  return code;
}

int TIdIMAP4::ReadUpdates(int32_t waitMs) {
  return WithSecretsMasked([&] {
    RequireIOHandler();
    StartResponse();
    const Clock::time_point began = Clock::now();
    int count = 0;
    for (;;) {
      // A waitMs of 0 still takes one waiting line. Once the time is up, at most one more line is
      // read, so a busy server cannot hold the loop.
      const int32_t left = waitMs - MillisecondsSince(began);
      if (!WaitForLine(left > 0 ? left : 0)) break;
      ReadUpdateLine();
      ++count;
      if (left <= 0) break;
    }
    FireQueuedAlerts();
    return count;
  });
}

}  // namespace idimap
