/// \file
/// Byte streams: the abstract stream and the memory stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace idimap {

/// A sequence of bytes with a position, read and written from there.
class TStream {
 public:
  virtual ~TStream() = default;
  /// Reads up to count bytes at the position; gives how many were read (0 at the end).
  virtual size_t Read(void* buffer, size_t count) = 0;
  /// Writes count bytes at the position, growing the stream as needed.
  virtual void Write(const void* buffer, size_t count) = 0;
  /// The number of bytes in the stream.
  virtual int64_t Size() const = 0;
  /// Where the next read or write starts, in bytes from the start.
  virtual int64_t Position() const = 0;
  /// Moves the position; a negative one counts as 0.
  virtual void SetPosition(int64_t position) = 0;

  /// Writes the bytes at the position, as Write does.
  void WriteString(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
};

/// A stream in one contiguous buffer, which Data() gives access to.
class TMemoryStream : public TStream {
 public:
  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  int64_t Position() const override { return static_cast<int64_t>(position_); }
  /// Moves the position; a position past the end grows the stream to it with zero bytes.
  void SetPosition(int64_t position) override;
  /// Cuts the stream to size bytes (a negative size counts as 0) or grows it with zero bytes;
  /// a position past the new end moves to it.
  void SetSize(int64_t size);
  /// Empties the stream; the position goes back to 0.
  void Clear();

  /// The bytes of the stream.
  const std::string& Data() const { return data_; }
  /// The bytes of the stream, to change in place; the position is not adjusted.
  std::string& Data() { return data_; }

 private:
  std::string data_;
  size_t position_ = 0;
};

}  // namespace idimap
