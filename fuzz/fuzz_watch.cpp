// The watch over a memory transport: a few sessions, each server answer chosen by the fuzzer.
//
// Input: one byte of settings (bits 0-1: mailboxes, 1 to 3; bit 2: NOTIFY allowed; bit 3: IDLE
// allowed; bits 4-5: sessions, 1 to 4; bit 6: new mail followed), then the server's bytes in pieces
// cut at each 0x1E byte: the first piece is the greeting of the first session, and each later piece
// answers the client's next write (a command line, DONE), across the sessions. A session ends when
// the pieces run out (the connection then ends); the watch is stopped as the last session starts,
// and its back-off is a millisecond, so nothing sleeps. Sessions of other mailboxes run on threads
// of their own, so the pieces are handed out under a lock, in the order the sessions ask.
//
// Invariants: Run raises nothing but the system's own exceptions; the password is in no
// figures' Error and in no raised text; a new message comes with a sender and a subject of at
// most 200 characters (400 UTF-16 code units), and at most five are kept per mailbox.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "platform/io/IdIOHandlerStream.h"
#include "platform/mime/IdMessageSummary.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;

namespace {

const String kPassword = u"Tr0ub4dor&3";
constexpr char kCut = '\x1e';

// The server's pieces, shared by the sessions in order, from any session's thread.
class ServerPieces {
 public:
  explicit ServerPieces(std::string_view bytes) {
    size_t start = 0;
    for (;;) {
      const size_t cut = bytes.find(kCut, start);
      pieces_.emplace_back(bytes.substr(start, cut - start));
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
  }
  // Hands the next piece to the transport; nothing once they have run out.
  void Next(TIdIOHandlerStream& io) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pieces_.empty()) return;
    io.AddInput(pieces_.front());
    pieces_.pop_front();
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> pieces_;
};

void CheckNoPassword(const String& text) {
  FUZZ_CHECK(text.find(kPassword) == String::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  ServerPieces pieces(fuzz::Bytes(data + 1, size - 1));
  const int sessions = 1 + ((flags >> 4) & 3);

  TIdMailboxWatchSettings settings;
  settings.Host = u"imap.example.org";
  settings.Username = u"alice";
  settings.Secret = [] { return kPassword; };
  const String names[] = {u"INBOX", u"Work", u"Lists/fuzz"};
  for (int i = 0; i <= (flags & 3) % 3; ++i) settings.Mailboxes.push_back(names[i]);
  settings.UseNotify = (flags & 4) != 0;
  settings.UseIdle = (flags & 8) != 0;
  settings.PollIntervalMs = 1;
  settings.IdleRenewalMs = 2;
  settings.ReadDeadlineMarginMs = 500;
  settings.MaxBackoffMs = 1;
  if ((flags & 0x40) != 0) {
    settings.NewMail = [](const TIdNewMailChange& change) {
      FUZZ_CHECK(change.NewestUnseen.size() <= NewestUnseenKept);
      for (const TIdNewMessage& m : change.Arrived) {
        FUZZ_CHECK(m.From.size() <= 2 * ShownFieldLimit && m.Subject.size() <= 2 * ShownFieldLimit);
        FUZZ_CHECK(m.UID > 0);
      }
    };
  }

  TIdMailboxWatch* running = nullptr;
  std::atomic<int> started = 0;
  settings.Transport = [&]() -> std::unique_ptr<TIdIOHandler> {
    auto io = std::make_unique<TIdIOHandlerStream>();
    TIdIOHandlerStream& stream = *io;
    stream.OnWrite = [&pieces, &stream](const std::string&) { pieces.Next(stream); };
    pieces.Next(stream);
    if (++started >= sessions) running->Stop();
    return io;
  };
  TIdMailboxWatch watch(std::move(settings), [](const std::vector<TIdMailboxFigures>& figures) {
    for (const TIdMailboxFigures& f : figures) CheckNoPassword(f.Error);
  });
  running = &watch;
  try {
    watch.Run();
  } catch (const Exception& e) {
    // A refused login or mailbox: the system's own exception, with the secret masked.
    CheckNoPassword(e.Message());
  }
  return 0;
}
