// An IO handler that reads a message from a stream, as a connection would deliver it: every line
// that begins with "." gets one more "." and a line "." follows the last line, so the message
// client's reading steps (which end at "." and take one "." off "..") give back exactly the
// stream's lines. The stream is read in chunks as the reader needs them, never copied whole.
#pragma once

#include <memory>
#include <string>

#include "../io/IdIOHandler.h"
#include "../rtl/Stream.h"

class TIdIOHandlerSource : public TIdIOHandler {
 public:
  // Reads from source's position on; source must outlive the handler.
  explicit TIdIOHandlerSource(TStream& source);

  void Open() override;
  void Close() override;
  bool Connected() const override { return open_; }

 protected:
  size_t RawRecv(char* buffer, size_t size, int timeoutMs) override;
  void RawSend(const char* data, size_t size) override;
  bool RawReadable(int milliseconds) override;

 private:
  bool Refill();

  TStream& source_;
  std::unique_ptr<char[]> chunk_;
  size_t chunkPos_ = 0;
  size_t chunkLen_ = 0;
  bool sourceEnded_ = false;
  bool atLineStart_ = true;
  bool anyByte_ = false;
  char lastByte_ = '\n';
  std::string tail_;  // what follows the stream's bytes: a line break if needed, then "."
  size_t tailPos_ = 0;
  bool open_ = false;
};
