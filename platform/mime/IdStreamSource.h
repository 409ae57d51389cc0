/// \file
/// A message source over a byte stream: the message is the stream's bytes from its position to
/// its end, taken as they are (no line limit, no stuffing). The stream is read in chunks as the
/// reader needs them, never copied whole.
#pragma once

#include <memory>

#include "../rtl/Stream.h"
#include "IdMessageSource.h"

namespace idimap {

/// A message source over the bytes of a stream, from its position to its end.
class TIdStreamSource : public TIdMessageSource {
 public:
  /// Reads from stream's position on; stream must outlive the source.
  explicit TIdStreamSource(TStream& stream);

  /// A last line without LF is a line too.
  bool ReadLn(String& line) override;
  /// A line in pieces of at most one chunk (64 KiB) each, straight from the chunk; a CR at the
  /// end of a piece waits for the next, since it may come right before the LF.
  bool ReadLinePiece(std::string& piece, bool& lineEnd) override;
  size_t ReadBytes(void* buffer, size_t count) override;

 private:
  /// Refills the empty chunk from the stream; false at the stream's end.
  bool Refill();
  /// Reads more behind the one byte left in the chunk; false at the stream's end.
  bool RefillAfterLast();

  TStream& stream_;
  std::unique_ptr<char[]> chunk_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool midLine_ = false;  ///< ReadLinePiece gave a piece of a line that has not ended
};

}  // namespace idimap
