#include "Stream.h"

#include <algorithm>
#include <cstring>

namespace idimap {

size_t TMemoryStream::Read(void* buffer, size_t count) {
  if (position_ >= data_.size()) return 0;
  const size_t n = std::min(count, data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return n;
}

void TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return;
  const char* bytes = static_cast<const char*>(buffer);
  if (position_ == data_.size()) {
    data_.append(bytes, count);  // the usual case: appending, with geometric growth
  } else {
    if (position_ + count > data_.size()) data_.resize(position_ + count);
    std::memcpy(data_.data() + position_, bytes, count);
  }
  position_ += count;
}

void TMemoryStream::SetPosition(int64_t position) {
  // A position past the end is allowed; the next write fills the gap with zero bytes.
  position_ = static_cast<size_t>(std::max<int64_t>(position, 0));
  if (position_ > data_.size()) data_.resize(position_);
}

void TMemoryStream::SetSize(int64_t size) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  position_ = std::min(position_, data_.size());
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

}  // namespace idimap
