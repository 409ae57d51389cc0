/*
 * Keeps the bytes in a list of blocks in which each starts where the one before ends, so that
 * together they cover the offsets from 0 up to capacity_. Read and Write look up the block at the
 * position and copy piece by piece across the borders. size_ never exceeds capacity_, while
 * position_ may lie beyond both until a write fills up to it.
 */
#include "IdSegmentedStream.h"

#include <algorithm>
#include <cstring>

namespace idimap {

namespace {
constexpr size_t kFirstBlock = 64 * 1024;
constexpr size_t kLargestBlock = 4 * 1024 * 1024;
}  // namespace

size_t TIdSegmentedMemoryStream::BlockAt(size_t offset) const {
  // Blocks are few (a 100 MB stream has about 30), and reads and writes go forward.
  const auto it = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                                   [](size_t value, const Block& b) { return value < b.start; });
  // The search gives the first block that starts after offset, so the one before it holds offset:
  // with starts 0, 65536 and 196608, offset 70000 finds the third block and steps back to the
  // second.
  return static_cast<size_t>(it - blocks_.begin()) - 1;
}

size_t TIdSegmentedMemoryStream::Read(void* buffer, size_t count) {
  if (position_ >= size_) return 0;
  count = std::min(count, size_ - position_);
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const Block& b = blocks_[BlockAt(position_)];
    const size_t in = position_ - b.start;
    const size_t n = std::min(count - done, b.size - in);
    std::memcpy(out + done, b.data.get() + in, n);
    done += n;
    position_ += n;
  }
  return done;
}

void TIdSegmentedMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return;
  const size_t end = position_ + count;
  while (capacity_ < end) {
    // Half the first size, because the next line doubles it: blocks run 64, 128, 256 KiB and so
    // on, up to 4 MiB.
    const size_t last = blocks_.empty() ? kFirstBlock / 2 : blocks_.back().size;
    const size_t size = std::min(kLargestBlock, last * 2);
    blocks_.push_back(Block{std::make_unique<char[]>(size), capacity_, size});
    capacity_ += size;
  }
  // A gap left by a position past the end reads as zero bytes (make_unique zeroes the blocks).
  const char* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    Block& b = blocks_[BlockAt(position_)];
    const size_t at = position_ - b.start;
    const size_t n = std::min(count - done, b.size - at);
    std::memcpy(b.data.get() + at, in + done, n);
    done += n;
    position_ += n;
  }
  size_ = std::max(size_, end);
}

void TIdSegmentedMemoryStream::Clear() {
  blocks_.clear();
  capacity_ = size_ = position_ = 0;
}

}  // namespace idimap
