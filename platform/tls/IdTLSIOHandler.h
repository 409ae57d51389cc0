/// \file
/// The TLS IO handler's contract: TLS over the blocking socket handler, whichever library runs it.
///
/// A handler verifies the server's chain against the system's trusted CAs plus
/// SSLOptions.RootCertFile, checks that the certificate was issued for Host (a name or an IP
/// address), and sends Host as SNI unless it is an IP literal; it offers TLS 1.2 or newer
/// (SSLOptions.MinVersion).
///
/// The deadline: while TLS is active, the socket's receive and send time-outs are ReadTimeout when
/// positive, else TLSSocketTimeout (30 seconds); they limit the handshake too. Reads honour a
/// positive ReadTimeout as on the plain socket (EIdReadTimeout "Read timed out."); without one a
/// read waits at most the socket's time-out, then raises EIdSocketError with EAGAIN ("Socket
/// Error # 11\r\nResource temporarily unavailable") as a blocking socket read would. Every wait,
/// the handshake's included, heeds the socket handler's StopSignal (through PollSocket); a look
/// for application data (CanRead) ends at the stop or the WakeHandle at once (LookReadable).
///
/// The errors are the transport's own exceptions (IdExceptions.h), the same for every handler:
///  - a failed handshake raises EIdOSSLUnderlyingCryptoError when the TLS library names a cause
///    (such as a certificate that does not verify, or a file of SSLOptions that cannot be used),
///    else EIdOSSLConnectError. The message is "Error connecting with SSL." CR LF, then:
///      * the library's reason, and for a file of SSLOptions ": " and the file;
///      * when the server closes the connection during the handshake, exactly
///        "EOF was observed that violates the protocol";
///      * when the socket fails during the handshake, the system's description of errno,
///        e.g. "Connection reset by peer";
///  - a socket failure on the TLS connection raises EIdSocketError with errno (as the plain socket
///    does); a TLS failure after the handshake raises EIdOpenSSLAPISSLError with the library's
///    reason. The server's close_notify, and also a close without it (which servers commonly do
///    after their last reply), read as the end of the input;
///  - a TLS library that cannot be set up raises EIdOSSLCouldNotLoadSSLLibrary "Could not load
///    SSL library.".
///
/// An implementation derives from TIdTLSIOHandler: it runs the session (StartSession,
/// EndSession, TLSActive) and the reads and writes while TLS is active, and raises its errors
/// through the RaiseTLS... functions below, so that every handler gives the same texts.
#pragma once

#include "../net/IdIOHandlerSocket.h"
#include "IdTLSOptions.h"

namespace idimap {

/// The socket handler with TLS: implicit (PassThrough off when Open runs) or explicit
/// (StartTLS on the open connection). The base of every TLS IO handler.
class TIdTLSIOHandler : public TIdIOHandlerSocket {
 public:
  using TIdIOHandlerSocket::TIdIOHandlerSocket;
  ~TIdTLSIOHandler() override = default;

  /// The TLS settings; read by each handshake.
  TIdSSLOptions SSLOptions;

  bool IsTLSCapable() const override { return true; }
  /// Whether a TLS session runs on the connection now.
  bool TLSActive() const override = 0;

  /// Connects; with PassThrough off, the TLS handshake follows at once (implicit TLS). A failed
  /// handshake closes the socket before the error leaves.
  void Open() override;
  /// Ends the TLS session (sends close_notify without waiting for the server's), then closes
  /// the socket. Does nothing when nothing is open.
  void Close() override;

 protected:
  /// The socket time-outs while TLS is active and ReadTimeout is not positive, in milliseconds.
  /// Fixed for the client; a test may shorten it.
  int TLSSocketTimeout = 30000;

  /// The client handshake on the open connection (explicit TLS); raises EIdNotConnected when
  /// the socket is not open, and does nothing while TLS is already active. Sets the socket's
  /// time-outs (see the file's description) for as long as TLS is active; on failure they are
  /// cleared again and the connection stays open, in the clear, for the caller to close.
  void DoStartTLS() override;

  /// \name What an implementation provides
  /// @{

  /// The library's client handshake on the open socket, with SSLOptions and Host; the socket's
  /// time-outs are already set. On success TLSActive gives true; on failure it raises one of the
  /// handshake errors below and keeps nothing of the session.
  virtual void StartSession() = 0;
  /// Ends an active session, sending close_notify without waiting for the server's; does nothing
  /// without one. The implementation's destructor calls it too.
  virtual void EndSession() noexcept = 0;
  /// @}

  /// \name The deadline of a read while TLS is active
  /// @{

  /// How long a read given timeoutMs (-1: no ReadTimeout) may wait for its first byte: the
  /// ReadTimeout, else the socket's time-outs of the active session, in milliseconds.
  int ReadLimit(int timeoutMs) const { return timeoutMs >= 0 ? timeoutMs : sessionTimeoutMs_; }
  /// Ends a read whose ReadLimit passed without a byte: EIdReadTimeout with a ReadTimeout
  /// (timeoutMs not negative), else EIdSocketError with EAGAIN.
  [[noreturn]] static void RaiseReadLimitReached(int timeoutMs);
  /// @}

 private:
  // The handshake with the socket's time-outs around it; PassThrough goes off once TLS is up.
  void Handshake();
  void SetSocketTimeouts(int milliseconds) noexcept;

  int sessionTimeoutMs_ = 0;  // the socket's time-outs while the session is active
};

/// \name The errors of every TLS handler
/// @{

/// The handshake ran out of the socket's time-outs waiting for the server: an
/// EIdOSSLConnectError with the same text as any socket failure during the handshake ("Error
/// connecting with SSL." CR LF "Resource temporarily unavailable"), which a caller that names
/// the step that timed out tells apart by its class.
ID_DECLARE_EXCEPTION(EIdTLSHandshakeTimeout, EIdOSSLConnectError);

/// The handshake failed for a cause the TLS library names: EIdOSSLUnderlyingCryptoError,
/// "Error connecting with SSL." CR LF reason, then ": " and file when one is given.
[[noreturn]] void RaiseTLSHandshakeRefused(const String& reason, const String& file = {});
/// The server closed the connection during the handshake: EIdOSSLConnectError, "Error
/// connecting with SSL." CR LF "EOF was observed that violates the protocol".
[[noreturn]] void RaiseTLSHandshakeEnded();
/// The socket failed during the handshake: EIdOSSLConnectError, "Error connecting with SSL."
/// CR LF and the system's description of errorNumber; EIdTLSHandshakeTimeout for EAGAIN, the
/// end of the socket's time-outs.
[[noreturn]] void RaiseTLSHandshakeSocketError(int errorNumber);
/// Any other failed handshake: EIdOSSLConnectError, "Error connecting with SSL." CR LF detail.
[[noreturn]] void RaiseTLSHandshakeFailed(const String& detail);
/// A TLS failure after the handshake: EIdOpenSSLAPISSLError with the library's reason.
[[noreturn]] void RaiseTLSSessionError(const String& reason);
/// The TLS library cannot be set up: EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL
/// library.".
[[noreturn]] void RaiseTLSLibraryUnavailable();
/// @}

}  // namespace idimap
