/// \file
/// The IO handler: one buffered line reader and writer over any byte transport.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "../core/IdComponent.h"
#include "../core/IdExceptions.h"
#include "../rtl/IdString.h"
#include "../rtl/Stream.h"

namespace idimap {

/// How text is turned into bytes and back.
enum class TIdTextEncoding {
  /// 7-bit ASCII: a code unit above 127 is sent as "?"; received bytes that form well-formed
  /// UTF-8 arrive as their characters, every other byte above 127 as one "?".
  Ascii,
  EightBit  ///< each byte is one code unit and back; a code unit above 255 is sent as "?"
};
/// What a line read does with a line longer than MaxLineLength.
enum TIdMaxLineAction {
  maException,  ///< raises EIdReadLnMaxLineLengthExceeded
  maSplit       ///< gives the first MaxLineLength bytes as a line; the rest is read next
};

/// The default of TIdIOHandler::MaxLineLength, in bytes.
constexpr int IdMaxLineLengthDefault = 16384;
/// A time-out without a limit.
constexpr int IdTimeoutInfinite = -1;

/// One buffered line reader and writer over any byte transport. Subclasses provide only the raw
/// transport (RawRecv / RawSend / RawReadable / Open / Close); every read goes through the one
/// input buffer here, so socket, TLS and memory transports share the same reading code. A read
/// that needs more bytes than the input holds before its end raises EIdConnClosedGracefully; one
/// whose transport fails (a time-out, a socket or TLS error) leaves the connection out of step,
/// so that ConnectionUp gives false.
class TIdIOHandler : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;
  ~TIdIOHandler() override = default;

  /// \name Settings
  /// @{
  String Host;                                   ///< the host Open connects to
  uint16_t Port = 0;                             ///< the port Open connects to
  int ReadTimeout = IdTimeoutInfinite;           ///< milliseconds; -1 and 0 mean no limit
  int MaxLineLength = IdMaxLineLengthDefault;    ///< the longest line, in bytes before the LF
  TIdMaxLineAction MaxLineAction = maException;  ///< what a longer line does
  /// @}

  /// \name Connection
  /// @{

  /// Connects to Host:Port (or opens the source), with an empty input buffer (ResetInput).
  virtual void Open() = 0;
  /// Closes the transport and empties the input buffer (ResetInput).
  virtual void Close() = 0;
  /// Whether the transport is open (so that closing it has something to do).
  virtual bool Connected() const = 0;
  /// Whether the connection can still carry an exchange: it is open; it has not ended (the end of
  /// the input seen with no unread byte left); and no read has failed. A failed or timed-out read
  /// leaves the stream out of step: a late answer would be taken for the answer to the next line
  /// sent.
  bool ConnectionUp() const {
    return Connected() && !readFailed_ && !(eof_ && InputBufferSize() == 0);
  }
  /// Whether this handler can run TLS on its connection.
  virtual bool IsTLSCapable() const { return false; }
  /// @}

  /// \name TLS
  /// For handlers that can run it. With PassThrough off when Open runs, the TLS handshake
  /// follows the TCP connect at once (implicit TLS); with it on, the connection starts in the
  /// clear and StartTLS upgrades it later (explicit TLS).
  /// @{

  /// Whether the connection stays in the clear (see above); on by default.
  bool PassThrough = true;
  /// Whether TLS runs on the connection now.
  virtual bool TLSActive() const { return false; }
  /// Switches the open connection to TLS. Whatever the input buffer holds was received in the
  /// clear and is discarded first, so nothing sent before the handshake is read as protected.
  /// A handler that cannot run TLS raises EIdTLSClientTLSNotAvailable.
  void StartTLS();
  /// @}

  /// \name Reading
  /// @{

  /// One line up to LF, a CR right before the LF dropped; not trimmed. More than MaxLineLength
  /// bytes before the LF raises EIdReadLnMaxLineLengthExceeded (maException). At the end of the
  /// input with no complete line left, raises EIdConnClosedGracefully.
  String ReadLine(TIdTextEncoding encoding = TIdTextEncoding::Ascii);
  /// At most maxBytes bytes (at least 1) of the line being read: up to its LF when that comes
  /// within them, a CR right before it not counted (lineEnded true; both dropped), else exactly
  /// maxBytes bytes (lineEnded false; the rest of the line comes with the next read). Reads a
  /// line of any length in bounded pieces; MaxLineLength does not apply. At the end of the input
  /// with fewer bytes and no LF, raises EIdConnClosedGracefully.
  String ReadLinePiece(size_t maxBytes, bool& lineEnded,
                       TIdTextEncoding encoding = TIdTextEncoding::Ascii);
  /// Reads lines until one is not blank; gives it trimmed (codes up to 32 removed at both ends).
  /// After maxAttempts blank lines, raises EIdReadLnWaitMaxAttemptsExceeded.
  String ReadNonBlankLine(int maxAttempts = INT32_MAX);
  /// Exactly count bytes, as text. The text grows with the bytes that arrive, not with count.
  String ReadText(int64_t count, TIdTextEncoding encoding = TIdTextEncoding::Ascii);
  /// Exactly count bytes, unchanged, appended to the stream at its position. Reports
  /// ReportWorkBegin(wmRead, count) before and ReportWorkEnd(wmRead) after (also on failure).
  void ReadToStream(TStream& stream, int64_t count);
  /// Reads up to count bytes (at least one, waiting as a line read does) into buffer; gives how
  /// many. Buffered bytes come first; without any, the transport writes into buffer directly.
  size_t ReadSome(void* buffer, size_t count);
  /// Lines until one equal to terminator (consumed, not written); each line before it is written
  /// followed by CR LF in the given encoding, less its first character when dotUnstuff is on and
  /// it begins with "..". Reports ReportWorkBegin(wmRead, 0) before and ReportWorkEnd after.
  void CaptureLines(TStream& stream, StringView terminator, bool dotUnstuff,
                    TIdTextEncoding encoding = TIdTextEncoding::Ascii);

  /// Whether bytes arrive on the transport within milliseconds. Looks at the transport only,
  /// not at bytes already in the input buffer.
  bool CanRead(int milliseconds);
  /// Whether the input buffer already holds a complete line.
  bool InputBufferHasLine() const;
  /// Takes whatever the transport has ready (waiting at most milliseconds) into the input
  /// buffer; gives whether any byte came. At the end of the input it gives false.
  bool ReadFromSource(int milliseconds);
  /// Drops everything in the input buffer.
  void DiscardInputBuffer();
  /// The number of received bytes not read yet.
  size_t InputBufferSize() const { return inEnd_ - inPos_; }
  /// Whether the peer has closed its side (seen by a read).
  bool ClosedByPeer() const { return eof_; }
  /// @}

  /// \name Writing
  /// Each raises EIdConnClosedGracefully, sending nothing, once a read has seen the peer close.
  /// @{

  /// Sends text in the encoding.
  void Write(StringView text, TIdTextEncoding encoding = TIdTextEncoding::Ascii);
  /// Sends text in the encoding, followed by CR LF, in one write.
  void WriteLine(StringView text, TIdTextEncoding encoding = TIdTextEncoding::Ascii);
  /// Sends the bytes unchanged.
  void WriteBytes(std::string_view bytes);
  /// @}

 protected:
  /// \name Raw transport
  /// What a subclass provides.
  /// @{

  /// Waits at most timeoutMs (-1: no limit) and gives the number of bytes read, 0 at the end of
  /// the input; raises EIdReadTimeout itself when the wait runs out.
  virtual size_t RawRecv(char* buffer, size_t size, int timeoutMs) = 0;
  /// Sends all size bytes of data, or raises.
  virtual void RawSend(const char* data, size_t size) = 0;
  /// Whether the transport has input (or the end of it) within milliseconds.
  virtual bool RawReadable(int milliseconds) = 0;

  /// The handshake on an open connection; the default has none and raises
  /// EIdTLSClientTLSNotAvailable.
  virtual void DoStartTLS();

  /// For subclasses: resets the buffer and the end-of-input mark on open and close.
  void ResetInput();
  /// @}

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

/// Decodes bytes to text per encoding (Ascii: UTF-8 where well-formed, "?" for each other byte
/// above 127).
String DecodeBytes(std::string_view bytes, TIdTextEncoding encoding);
/// Encodes text to bytes per encoding, one byte per code unit: "?" for a code unit above 127
/// (Ascii) or 255 (EightBit).
std::string EncodeText(StringView text, TIdTextEncoding encoding);

}  // namespace idimap
