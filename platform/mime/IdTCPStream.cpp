/*
 * Looks up the connection's IO handler afresh for each transfer and raises EIdNotConnected when
 * there is none. Reads do not flush, so with a write threshold set, a caller must call Flush
 * before waiting for an answer to what it wrote.
 */
#include "IdTCPStream.h"

TIdTCPStream::TIdTCPStream(TIdTCPConnection& connection, int writeThreshold)
    : connection_(connection),
      writeThreshold_(writeThreshold > 0 ? static_cast<size_t>(writeThreshold) : 0) {}

TIdTCPStream::~TIdTCPStream() {
  // Unsent bytes are sent now; a failure here cannot be reported from a destructor.
  try {
    Flush();
  } catch (...) {
  }
}

TIdIOHandler& TIdTCPStream::Handler() const {
  TIdIOHandler* io = connection_.IOHandler();
  if (io == nullptr) throw EIdNotConnected(IdText::NotConnected);
  return *io;
}

size_t TIdTCPStream::Read(void* buffer, size_t count) {
  const size_t n = Handler().ReadSome(buffer, count);
  position_ += static_cast<int64_t>(n);
  return n;
}

void TIdTCPStream::Write(const void* buffer, size_t count) {
  pending_.append(static_cast<const char*>(buffer), count);
  position_ += static_cast<int64_t>(count);
  if (pending_.size() >= writeThreshold_) Flush();
}

void TIdTCPStream::Flush() {
  if (pending_.empty()) return;
  // The bytes leave pending_ before they are sent, so after a failed send the destructor's Flush
  // does not send them again.
  std::string bytes;
  bytes.swap(pending_);
  Handler().WriteBytes(bytes);
}

String TIdTCPStream::ReadLn() {
  String line = Handler().ReadLine(TIdTextEncoding::EightBit);
  // Counts the CR LF that the returned line lacks: five characters move the position by 7.
  position_ += static_cast<int64_t>(line.size()) + 2;
  return line;
}
