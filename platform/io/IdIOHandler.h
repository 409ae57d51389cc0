// The IO handler: one buffered line reader and writer over any byte transport.
//
// Text is 7-bit ASCII by default: a code unit above 127 is sent as "?". Received bytes that form
// well-formed UTF-8 arrive as their characters, every other byte above 127 as one "?". The
// eight-bit encoding maps each byte to one code unit and back.
// Subclasses provide only the raw transport (RawRecv / RawSend / RawReadable / Open / Close);
// every read goes through the one input buffer here, so socket, TLS and memory transports share
// the same reading code.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "../core/IdComponent.h"
#include "../core/IdExceptions.h"
#include "../rtl/IdString.h"
#include "../rtl/Stream.h"

namespace idimap {

enum class TIdTextEncoding { Ascii, EightBit };
enum TIdMaxLineAction { maException, maSplit };

constexpr int IdMaxLineLengthDefault = 16384;
constexpr int IdTimeoutInfinite = -1;

class TIdIOHandler : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;
  ~TIdIOHandler() override = default;

  // Settings.
  String Host;
  uint16_t Port = 0;
  int ReadTimeout = IdTimeoutInfinite;  // milliseconds; -1 and 0 mean no limit
  int MaxLineLength = IdMaxLineLengthDefault;
  TIdMaxLineAction MaxLineAction = maException;

  // Connection.
  virtual void Open() = 0;  // connects to Host:Port (or opens the source)
  virtual void Close() = 0;
  // Whether the transport is open (so that closing it has something to do).
  virtual bool Connected() const = 0;
  // Whether the connection can still carry an exchange: it is open; it has not ended (the end of
  // the input seen with no unread byte left); and no read has failed. A failed or timed-out read
  // leaves the stream out of step: a late answer would be taken for the answer to the next line
  // sent.
  bool ConnectionUp() const {
    return Connected() && !readFailed_ && !(eof_ && InputBufferSize() == 0);
  }
  // Whether this handler can run TLS on its connection.
  virtual bool IsTLSCapable() const { return false; }

  // TLS, for handlers that can run it. With PassThrough off when Open runs, the TLS handshake
  // follows the TCP connect at once (implicit TLS); with it on, the connection starts in the
  // clear and StartTLS upgrades it later (explicit TLS).
  bool PassThrough = true;
  virtual bool TLSActive() const { return false; }
  // Switches the open connection to TLS. Whatever the input buffer holds was received in the
  // clear and is discarded first, so nothing sent before the handshake is read as protected.
  void StartTLS();

  // Reading.
  // One line up to LF, a CR right before the LF dropped; not trimmed. More than MaxLineLength
  // bytes before the LF raises EIdReadLnMaxLineLengthExceeded (maException). At the end of the
  // input with no complete line left, raises EIdConnClosedGracefully.
  String ReadLine(TIdTextEncoding encoding = TIdTextEncoding::Ascii);
  // Reads lines until one is not blank; gives it trimmed (codes up to 32 removed at both ends).
  String ReadNonBlankLine(int maxAttempts = INT32_MAX);
  // Exactly count bytes, as text.
  String ReadText(int64_t count, TIdTextEncoding encoding = TIdTextEncoding::Ascii);
  // Exactly count bytes, unchanged, appended to the stream at its position. Reports
  // ReportWorkBegin(wmRead, count) before and ReportWorkEnd(wmRead) after (also on failure).
  void ReadToStream(TStream& stream, int64_t count);
  // Reads up to count bytes (at least one, waiting as a line read does) into buffer.
  size_t ReadSome(void* buffer, size_t count);
  // Lines until one equal to terminator (consumed, not written); each line before it is written
  // followed by CR LF in the given encoding, less its first character when dotUnstuff is on and
  // it begins with "..". Reports ReportWorkBegin(wmRead, 0) before and ReportWorkEnd after.
  void CaptureLines(TStream& stream, StringView terminator, bool dotUnstuff,
                    TIdTextEncoding encoding = TIdTextEncoding::Ascii);

  // Whether bytes arrive on the transport within milliseconds. Looks at the transport only,
  // not at bytes already in the input buffer.
  bool CanRead(int milliseconds);
  // Whether the input buffer already holds a complete line.
  bool InputBufferHasLine() const;
  // Takes whatever the transport has ready (waiting at most milliseconds) into the input
  // buffer; gives whether any byte came. At the end of the input it gives false.
  bool ReadFromSource(int milliseconds);
  // Drops everything in the input buffer.
  void DiscardInputBuffer();
  size_t InputBufferSize() const { return inEnd_ - inPos_; }
  // Whether the peer has closed its side (seen by a read).
  bool ClosedByPeer() const { return eof_; }

  // Writing.
  void Write(StringView text, TIdTextEncoding encoding = TIdTextEncoding::Ascii);
  void WriteLine(StringView text, TIdTextEncoding encoding = TIdTextEncoding::Ascii);
  void WriteBytes(std::string_view bytes);

 protected:
  // Raw transport. RawRecv waits at most timeoutMs (-1: no limit) and gives the number of bytes
  // read, 0 at the end of the input; it raises EIdReadTimeout itself when the wait runs out.
  virtual size_t RawRecv(char* buffer, size_t size, int timeoutMs) = 0;
  virtual void RawSend(const char* data, size_t size) = 0;
  // Whether the transport has input (or the end of it) within milliseconds.
  virtual bool RawReadable(int milliseconds) = 0;

  // The handshake on an open connection; the default has none and raises
  // EIdTLSClientTLSNotAvailable.
  virtual void DoStartTLS();

  // For subclasses: resets the buffer and the end-of-input mark on open and close.
  void ResetInput();

 private:
  // Pulls at least one more byte into the buffer; raises EIdConnClosedGracefully at the end.
  void FillBuffer();
  // One raw read appended to the input buffer; gives the byte count (0 at the end of input).
  size_t RecvIntoBuffer(int timeoutMs);
  // RawRecv, marking the stream as out of step when it raises.
  size_t Recv(char* buffer, size_t size, int timeoutMs);
  void TakeFromBuffer(size_t count);  // consumes count bytes and reports them as work
  int EffectiveTimeout() const { return ReadTimeout > 0 ? ReadTimeout : IdTimeoutInfinite; }

  std::string in_;  // allocated space; the bytes in [inPos_, inEnd_) are unread input
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  size_t scanned_ = 0;  // bytes after inPos_ already searched for LF
  bool eof_ = false;
  bool readFailed_ = false;
};

// Decodes bytes to text per encoding (Ascii: UTF-8 where well-formed, "?" for each other byte
// above 127), and text to bytes.
String DecodeBytes(std::string_view bytes, TIdTextEncoding encoding);
std::string EncodeText(StringView text, TIdTextEncoding encoding);

}  // namespace idimap
