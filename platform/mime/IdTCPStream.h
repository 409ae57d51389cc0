// A stream over a connection: reading takes bytes from the connection's IO handler (through its
// one input buffer, so line reads before and after stay in step); writing sends them.
#pragma once

#include <string>

#include "../client/IdTCPClient.h"
#include "../rtl/Stream.h"

class TIdTCPStream : public TStream {
 public:
  // Writes are collected until writeThreshold bytes wait (0: each write is sent at once).
  explicit TIdTCPStream(TIdTCPConnection& connection, int writeThreshold = 0);
  ~TIdTCPStream() override;

  TIdTCPConnection& Connection() const { return connection_; }
  // Up to count bytes (at least one, waiting for them); raises the IO handler's errors.
  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  // Sends what waits.
  void Flush();
  // The bytes read and written so far.
  int64_t Size() const override { return position_; }
  int64_t Position() const override { return position_; }
  // A connection cannot seek; the position only counts.
  void SetPosition(int64_t) override {}

  // One line from the connection, eight-bit (each byte one code unit), without its CR LF.
  String ReadLn();

 private:
  TIdIOHandler& Handler() const;

  TIdTCPConnection& connection_;
  size_t writeThreshold_;
  std::string pending_;
  int64_t position_ = 0;
};
