#include "IdIOHandlerStream.h"

#include <algorithm>
#include <cstring>

namespace idimap {

void TIdIOHandlerStream::AddInput(std::string_view bytes) {
  // An empty chunk would read as the end of the input, so it is not queued.
  if (!bytes.empty()) pending_.emplace_back(bytes);
}

void TIdIOHandlerStream::Open() {
  open_ = true;
  ResetInput();
}

void TIdIOHandlerStream::Close() {
  open_ = false;
  tlsActive_ = false;
  ResetInput();
}

size_t TIdIOHandlerStream::RawRecv(char* buffer, size_t size, int) {
  if (FailRead) FailRead();
  if (pending_.empty()) {
    if (CloseWhenInputEnds) return 0;
    // Nothing will ever arrive, and waiting for it would hang the test: a time-out instead.
    throw EIdReadTimeout(IdText::ReadTimeout);
  }
  const std::string& front = pending_.front();
  const size_t n = std::min(size, front.size() - frontPos_);
  std::memcpy(buffer, front.data() + frontPos_, n);
  frontPos_ += n;
  if (frontPos_ == front.size()) {
    pending_.pop_front();
    frontPos_ = 0;
  }
  return n;
}

void TIdIOHandlerStream::RawSend(const char* data, size_t size) {
  if (FailWrite) FailWrite();
  output_.append(data, size);
  if (OnWrite) OnWrite(std::string(data, size));
}

// Readable only while input chunks are waiting. The end of the input is seen by a read, never
// reported here: a scripted exchange answers from OnWrite, after the client's drain has asked
// CanRead, so announcing the end at that point would fail every command before it is sent.
bool TIdIOHandlerStream::RawReadable(int) {
  return !pending_.empty();
}

void TIdIOHandlerStream::DoStartTLS() {
  if (!TLSCapable) TIdIOHandler::DoStartTLS();
  if (OnStartTLS) OnStartTLS();
  tlsActive_ = true;
}

}  // namespace idimap
