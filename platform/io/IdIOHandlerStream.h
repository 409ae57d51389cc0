/// \file
/// An IO handler over memory, for tests and for replaying a recorded exchange.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "IdIOHandler.h"

namespace idimap {

/// An IO handler over memory: reads come from an input buffer that the owner fills, writes go
/// to an output buffer. Runs the same line-reading code as the socket handlers. Host and Port
/// are not used.
class TIdIOHandlerStream : public TIdIOHandler {
 public:
  using TIdIOHandler::TIdIOHandler;

  /// Input still "on the wire": not yet taken into the reader's buffer. Each chunk is handed
  /// over by a raw read of its own (more than one when the read asks for fewer bytes), so a test
  /// can split input at any point. An empty chunk is ignored.
  void AddInput(std::string_view bytes);
  /// After the input runs out, reads see the end of the connection (peer closed); otherwise a
  /// read with nothing left raises EIdReadTimeout at once. CanRead reports waiting chunks only,
  /// never the end, so the drain before a command does not fail a scripted exchange.
  bool CloseWhenInputEnds = true;
  /// Called after every write with the bytes written; a test can answer by calling AddInput.
  std::function<void(const std::string& written)> OnWrite;
  /// \name Fault injection
  /// Called before every raw read or write; a test counts the calls and raises at the n-th to
  /// fail that step.
  /// @{
  std::function<void()> FailRead;   ///< called before each raw read; may raise
  std::function<void()> FailWrite;  ///< called before each raw write; may raise
  /// @}

  /// Every byte written since the handler was made or ClearOutput ran (Open and Close keep it).
  const std::string& Output() const { return output_; }
  /// Empties Output().
  void ClearOutput() { output_.clear(); }

  /// Opens the handler; the chunks added so far stay waiting.
  void Open() override;
  /// Closes the handler and ends its pretended TLS; the chunks not yet read stay waiting.
  void Close() override;
  bool Connected() const override { return open_; }
  /// TLSCapable.
  bool IsTLSCapable() const override { return TLSCapable; }
  /// For tests of the client's TLS rules: pretends to be a TLS-capable handler whose
  /// handshake runs OnStartTLS (which may raise to fail it).
  bool TLSCapable = false;
  /// Run by the pretended handshake; may raise to fail it. Empty by default.
  std::function<void()> OnStartTLS;
  /// Whether a pretended handshake succeeded and the handler has not been closed since.
  bool TLSActive() const override { return tlsActive_; }

 protected:
  size_t RawRecv(char* buffer, size_t size, int timeoutMs) override;
  void RawSend(const char* data, size_t size) override;
  bool RawReadable(int milliseconds) override;
  void DoStartTLS() override;

 private:
  std::deque<std::string> pending_;
  size_t frontPos_ = 0;  // bytes of pending_.front() already handed over
  std::string output_;
  bool open_ = false;
  bool tlsActive_ = false;
};

}  // namespace idimap
