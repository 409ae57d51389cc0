/*
 * Splits a byte stream into lines through one chunk, whose unread bytes run from pos_ up to end_.
 * The line readers and ReadBytes all consume that same window, so each call goes on where the last
 * one stopped. ReadBytes empties the window before it turns to the stream itself, which keeps the
 * bytes in order.
 */
#include "IdStreamSource.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "IdCharsets.h"

namespace idimap {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

TIdStreamSource::TIdStreamSource(TStream& stream) : stream_(stream), chunk_(new char[kChunk]) {}

bool TIdStreamSource::Refill() {
  pos_ = 0;
  end_ = stream_.Read(chunk_.get(), kChunk);
  return end_ > 0;
}

// Needs exactly one unread byte, at end_ - 1. end_ counts that byte too, so on false it is still
// unread.
bool TIdStreamSource::RefillAfterLast() {
  chunk_[0] = chunk_[end_ - 1];
  pos_ = 0;
  end_ = 1 + stream_.Read(chunk_.get() + 1, kChunk - 1);
  return end_ > 1;
}

bool TIdStreamSource::ReadLinePiece(std::string& piece, bool& lineEnd) {
  piece.clear();
  for (;;) {
    if (pos_ == end_ && !Refill()) {
      // The stream's end ends a line that has begun, and gives nothing after it.
      lineEnd = midLine_;
      // Cleared so that the end is told once: "ab" without LF comes as "ab" with lineEnd false,
      // then an empty piece with lineEnd true, then false.
      midLine_ = false;
      return lineEnd;
    }
    const char* start = chunk_.get() + pos_;
    const size_t avail = end_ - pos_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    if (lf != nullptr) {
      const size_t n = static_cast<size_t>(lf - start);
      piece.assign(start, n > 0 && start[n - 1] == '\r' ? n - 1 : n);
      pos_ += n + 1;
      lineEnd = true;
      midLine_ = false;
      return true;
    }
    lineEnd = false;
    midLine_ = true;
    if (start[avail - 1] != '\r') {
      piece.assign(start, avail);
      pos_ = end_;
      return true;
    }
    // Of "ab\r" only "ab" goes out; the next call finds the CR alone and looks at the byte behind
    // it.
    if (avail > 1) {
      piece.assign(start, avail - 1);
      pos_ = end_ - 1;
      return true;
    }
    if (!RefillAfterLast()) {
      // A CR that ends the stream is the line's own.
      piece.assign(1, '\r');
      // Skips the CR just given, or the next call would give it again.
      pos_ = end_;
      return true;
    }
  }
}

bool TIdStreamSource::ReadLn(String& line) {
  midLine_ = false;
  line.clear();
  // A line within the chunk is decoded straight from it; only a line that crosses the end of a
  // chunk is collected first.
  std::string pieces;
  bool any = false;
  bool lineFeed = false;
  while (!lineFeed && (pos_ < end_ || Refill())) {
    any = true;
    const char* start = chunk_.get() + pos_;
    const size_t avail = end_ - pos_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    const size_t n = lf ? static_cast<size_t>(lf - start) : avail;
    lineFeed = lf != nullptr;
    pos_ += lineFeed ? n + 1 : n;
    if (lineFeed && pieces.empty()) {
      line = EightBitText(std::string_view(start, n > 0 && start[n - 1] == '\r' ? n - 1 : n));
      return true;
    }
    pieces.append(start, n);
  }
  if (!any) return false;
  // CR and LF may lie in different chunks, so the CR is dropped only after joining.
  if (lineFeed && !pieces.empty() && pieces.back() == '\r') pieces.pop_back();
  line = EightBitText(pieces);
  return true;
}

size_t TIdStreamSource::ReadBytes(void* buffer, size_t count) {
  if (count == 0) return 0;
  if (pos_ < end_) {
    // A result below count does not mean the end.
    const size_t n = std::min(count, end_ - pos_);
    std::memcpy(buffer, chunk_.get() + pos_, n);
    pos_ += n;
    return n;
  }
  return stream_.Read(buffer, count);
}

}  // namespace idimap
