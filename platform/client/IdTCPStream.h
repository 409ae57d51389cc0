/// \file
/// Reading a message from a connection, through its IO handler's one input buffer (so line reads
/// before and after stay in step): the lines of a message up to its end line, and the stream
/// over the connection that the message decoders read from.
#pragma once

#include <string>

#include "../io/IdIOHandler.h"
#include "../mime/IdMessageSource.h"
#include "../rtl/Stream.h"
#include "IdTCPClient.h"

namespace idimap {

/// The lines of a message as a connection delivers them: each line read with the given encoding,
/// up to a line equal to the terminator (consumed, the end of the message); a line that begins
/// with ".." loses its first ".". The IO handler's errors (time-out, over-long line, closed
/// connection) pass out unchanged.
class TIdConnectionLines : public TIdMessageSource {
 public:
  /// Reads from connection's IO handler, which must stay attached while lines are read.
  explicit TIdConnectionLines(TIdTCPConnection& connection, String terminator = u".",
                              TIdTextEncoding encoding = TIdTextEncoding::EightBit);

  /// The connection read from.
  TIdTCPConnection& Connection() const { return connection_; }
  /// The line that ends the message.
  const String& Terminator() const { return terminator_; }

  bool ReadLn(String& line) override;
  /// Up to count bytes (at least one, waiting for them).
  size_t ReadBytes(void* buffer, size_t count) override;

 protected:
  /// Whether line, as read, ends the message: equal to the terminator here.
  virtual bool IsEnd(const String& line) const { return line == terminator_; }
  /// The connection's IO handler; raises EIdNotConnected "Not Connected" when it has none.
  TIdIOHandler& Handler() const;

 private:
  TIdTCPConnection& connection_;
  String terminator_;
  TIdTextEncoding encoding_;
};

/// A stream over a connection: reading takes bytes from the connection's IO handler; writing
/// sends them. As a message source it gives eight-bit lines up to the line ".".
class TIdTCPStream : public TStream, public TIdConnectionLines {
 public:
  /// Writes are collected until writeThreshold bytes wait (0: each write is sent at once).
  explicit TIdTCPStream(TIdTCPConnection& connection, int writeThreshold = 0);
  /// Sends what still waits; a failure to send is dropped.
  ~TIdTCPStream() override;

  /// Up to count bytes (at least one, waiting for them); raises the IO handler's errors.
  size_t Read(void* buffer, size_t count) override;
  /// Adds the bytes to those waiting and sends them all once writeThreshold is reached.
  void Write(const void* buffer, size_t count) override;
  /// Sends what waits.
  void Flush();
  /// The bytes taken with Read and given to Write so far.
  int64_t Size() const override { return position_; }
  /// The same count as Size.
  int64_t Position() const override { return position_; }
  /// A connection cannot seek; the position only counts.
  void SetPosition(int64_t) override {}

  size_t ReadBytes(void* buffer, size_t count) override { return Read(buffer, count); }

 private:
  size_t writeThreshold_;
  std::string pending_;
  int64_t position_ = 0;
};

}  // namespace idimap
