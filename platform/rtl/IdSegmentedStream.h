/// \file
/// A memory stream kept in blocks instead of one contiguous buffer.
#pragma once

#include <memory>
#include <vector>

#include "Stream.h"

namespace idimap {

/// A memory stream kept in blocks instead of one contiguous buffer. Growing it never copies what
/// it holds, so a large message read into it costs its size and one block, not the two buffers
/// of a doubling reallocation. Blocks start small and grow with the data (64 KiB up to 4 MiB), so
/// memory follows the bytes actually written.
class TIdSegmentedMemoryStream : public TStream {
 public:
  size_t Read(void* buffer, size_t count) override;
  /// Writes at the position; writing past the end fills the gap with zero bytes.
  void Write(const void* buffer, size_t count) override;
  int64_t Size() const override { return static_cast<int64_t>(size_); }
  int64_t Position() const override { return static_cast<int64_t>(position_); }
  /// Moves the position (a negative one counts as 0); the size changes only with a write.
  void SetPosition(int64_t position) override {
    position_ = position > 0 ? static_cast<size_t>(position) : 0;
  }
  /// Empties the stream and frees its blocks; the position goes back to 0.
  void Clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t start;  // offset of its first byte in the stream
    size_t size;
  };
  // The block holding offset (which must be below the capacity).
  size_t BlockAt(size_t offset) const;

  std::vector<Block> blocks_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t position_ = 0;
};

}  // namespace idimap
