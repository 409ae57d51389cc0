/*
 * Serves a stream's bytes as if a peer had sent them: RawRecv drains the current chunk, calls
 * Refill when it is used up, and doubles a dot at a line start on the way. Positions and the
 * line-start flag are members, so a call may stop at any byte, even between the two dots.
 */
#include "IdIOHandlerSource.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t kChunk = 256 * 1024;
}

TIdIOHandlerSource::TIdIOHandlerSource(TStream& source)
    : source_(source), chunk_(new char[kChunk]) {}

void TIdIOHandlerSource::Open() {
  ResetInput();
  open_ = true;
}

void TIdIOHandlerSource::Close() {
  open_ = false;
  ResetInput();
}

void TIdIOHandlerSource::RawSend(const char*, size_t) {}

bool TIdIOHandlerSource::RawReadable(int) {
  return true;
}

bool TIdIOHandlerSource::Refill() {
  if (sourceEnded_) return false;
  chunkPos_ = 0;
  chunkLen_ = source_.Read(chunk_.get(), kChunk);
  if (chunkLen_ == 0) {
    sourceEnded_ = true;
    // A last line without a line feed is ended first: "abc" is followed by "\r\n.\r\n", an empty
    // stream gives just ".\r\n".
    if (anyByte_ && lastByte_ != '\n') tail_ = "\r\n";
    tail_ += ".\r\n";
    return false;
  }
  return true;
}

size_t TIdIOHandlerSource::RawRecv(char* buffer, size_t size, int) {
  size_t out = 0;
  while (out < size) {
    if (chunkPos_ == chunkLen_ && !Refill()) {
      const size_t n = std::min(size - out, tail_.size() - tailPos_);
      std::memcpy(buffer + out, tail_.data() + tailPos_, n);
      tailPos_ += n;
      out += n;
      break;
    }
    const char* start = chunk_.get() + chunkPos_;
    if (atLineStart_ && *start == '.') {
      buffer[out++] = '.';  // the stuffed dot; the line's own dot is copied below
      atLineStart_ = false;
      continue;
    }
    const size_t avail = std::min(size - out, chunkLen_ - chunkPos_);
    // Copying stops after a line feed so that the next line's first byte meets the dot test above.
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    const size_t n = lf ? static_cast<size_t>(lf - start) + 1 : avail;
    std::memcpy(buffer + out, start, n);
    out += n;
    chunkPos_ += n;
    atLineStart_ = lf != nullptr;
    anyByte_ = true;
    lastByte_ = start[n - 1];
  }
  return out;
}
