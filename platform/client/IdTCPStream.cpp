/*
 * Presents a connection as message lines and as a byte stream, both fed by its IO handler.
 */
#include "IdTCPStream.h"

namespace idimap {

// --- TIdConnectionLines -----------------------------------------------------------------------

TIdConnectionLines::TIdConnectionLines(TIdTCPConnection& connection, String terminator,
                                       TIdTextEncoding encoding)
    : connection_(connection), terminator_(std::move(terminator)), encoding_(encoding) {}

// Looked up on every call, so a detached handler raises an error and no stale pointer is used.
TIdIOHandler& TIdConnectionLines::Handler() const {
  return connection_.RequireIOHandler();
}

bool TIdConnectionLines::ReadLn(String& line) {
  line = Handler().ReadLine(encoding_);
  // The end test precedes unstuffing: "." ends the message, while ".." is delivered as the text
  // line ".".
  if (IsEnd(line)) {
    line.clear();
    return false;
  }
  if (StartsStr(u"..", line)) line.erase(0, 1);
  return true;
}

size_t TIdConnectionLines::ReadBytes(void* buffer, size_t count) {
  return Handler().ReadSome(buffer, count);
}

// --- TIdTCPStream -----------------------------------------------------------------------------

TIdTCPStream::TIdTCPStream(TIdTCPConnection& connection, int writeThreshold)
    : TIdConnectionLines(connection),
      writeThreshold_(writeThreshold > 0 ? static_cast<size_t>(writeThreshold) : 0) {}

TIdTCPStream::~TIdTCPStream() {
  // Unsent bytes are sent now; a failure here cannot be reported from a destructor.
  try {
    Flush();
  } catch (...) {
  }
}

size_t TIdTCPStream::Read(void* buffer, size_t count) {
  // The qualified name matters: the stream's own ReadBytes calls Read, so an unqualified call
  // would recurse without end.
  const size_t n = TIdConnectionLines::ReadBytes(buffer, count);
  position_ += static_cast<int64_t>(n);
  return n;
}

void TIdTCPStream::Write(const void* buffer, size_t count) {
  pending_.append(static_cast<const char*>(buffer), count);
  position_ += static_cast<int64_t>(count);
  // With a threshold of 10, three writes of 4 bytes go out together as 12; with 0 the test always
  // holds.
  if (pending_.size() >= writeThreshold_) Flush();
}

void TIdTCPStream::Flush() {
  if (pending_.empty()) return;
  std::string bytes;
  // Emptying pending_ before sending means a failed send is not repeated by a later Flush or the
  // destructor.
  bytes.swap(pending_);
  Handler().WriteBytes(bytes);
}

}  // namespace idimap
