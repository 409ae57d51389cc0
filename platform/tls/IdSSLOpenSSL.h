/// \file
/// The TLS IO handler: OpenSSL 3 over the blocking socket handler.
///
/// The client negotiates TLS 1.2 or newer, verifies the server's chain against OpenSSL's default
/// verify paths (the system store; OpenSSL's own SSL_CERT_FILE / SSL_CERT_DIR override it) plus
/// SSLOptions.RootCertFile, and checks that the certificate was issued for Host. The host name
/// also goes out as SNI unless Host is an IP literal.
///
/// Errors:
///  - The handshake raises EIdOSSLUnderlyingCryptoError when OpenSSL names a cause, else
///    EIdOSSLConnectError. The message is "Error connecting with SSL." CR LF, then:
///      * for a failed certificate check, OpenSSL's reason, ": " and the verification result,
///        e.g. "certificate verify failed: hostname mismatch", "...: certificate has expired",
///        "...: self-signed certificate", "...: unable to get local issuer certificate";
///      * for other TLS failures, OpenSSL's reason, e.g. "tlsv1 alert protocol version";
///      * when the server closes the connection during the handshake, exactly
///        "EOF was observed that violates the protocol";
///      * when the socket fails during the handshake, the system's description of errno,
///        e.g. "Connection reset by peer";
///      * when a file of SSLOptions cannot be used, the reason and the file, e.g.
///        "No such file or directory: /etc/imap/ca.pem".
///  - Reads and writes on the TLS connection: a socket failure raises EIdSocketError with errno
///    (as the plain socket does); the socket's time-out (30 seconds without a ReadTimeout) gives
///    EAGAIN there ("Socket Error # 11\r\nResource temporarily unavailable"), while a positive
///    ReadTimeout gives EIdReadTimeout "Read timed out." as on the plain socket. A TLS failure
///    raises EIdOpenSSLAPISSLError with OpenSSL's reason. The server's close_notify, and also a
///    close without it (which servers commonly do after their last reply), read as the end of the
///    input.
///  - OPENSSL_init_ssl failing raises EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library.".
///
/// The header names no type of the TLS library; the session lives in the source. Another TLS
/// library would be a sibling source with this same header.
#pragma once

#include <memory>

#include "../net/IdIOHandlerSocket.h"

namespace idimap {

/// The lowest TLS protocol version the client offers.
/// sslvTLSv1_2 offers TLS 1.2 and 1.3, sslvTLSv1_3 only TLS 1.3.
enum TIdSSLVersion { sslvTLSv1_2, sslvTLSv1_3 };

/// Settings of the TLS client. The defaults are the secure ones; the front end changes none.
class TIdSSLOptions {
 public:
  String RootCertFile;  ///< PEM file of extra trusted CAs, added to the default verify paths
  String CertFile;      ///< client certificate chain (PEM), optional
  String KeyFile;       ///< its private key (PEM), optional
  String CipherList;    ///< TLS 1.2 cipher list; empty: OpenSSL's default
  /// The most intermediate CA certificates the server's chain may hold (OpenSSL's verify depth).
  int VerifyDepth = 100;
  /// Verifies the server's chain; off, any certificate is taken and Host is not checked either.
  bool VerifyPeer = true;
  /// Checks that the certificate was issued for Host (a name or an IP address); only together
  /// with VerifyPeer.
  bool VerifyHostname = true;
  /// Lowest protocol version offered; nothing below TLS 1.2 is ever offered.
  TIdSSLVersion MinVersion = sslvTLSv1_2;
};

/// The socket handler with TLS: implicit (PassThrough off when Open runs) or explicit
/// (StartTLS on the open connection).
class TIdSSLIOHandlerSocketOpenSSL : public TIdIOHandlerSocket {
 public:
  /// A handler in the clear (PassThrough on) with the default SSLOptions.
  explicit TIdSSLIOHandlerSocketOpenSSL(TComponent* owner = nullptr);
  /// Ends an active TLS session (close_notify) and closes the socket.
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  /// The TLS settings; read by each handshake.
  TIdSSLOptions SSLOptions;

  bool IsTLSCapable() const override { return true; }
  bool TLSActive() const override { return session_ != nullptr; }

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

  /// While TLS is active, reads honour ReadTimeout as on the plain socket; without one they wait
  /// at most the socket's time-out, then raise EIdSocketError with EAGAIN as a blocking socket
  /// read would. Records without application data (TLS 1.3 session tickets) and incomplete
  /// records do not count as input; bytes already decrypted inside OpenSSL count at once. Each
  /// read takes every record that has already arrived, up to size bytes.
  size_t RawRecv(char* buffer, size_t size, int timeoutMs) override;
  void RawSend(const char* data, size_t size) override;
  /// Whether application data (or the end of the input, or an error, which the next read then
  /// reports) arrives within milliseconds.
  bool RawReadable(int milliseconds) override;
  /// The client handshake on the open connection (explicit TLS); raises EIdNotConnected when
  /// the socket is not open, and does nothing while TLS is already active. Sets the socket's
  /// receive and send time-outs to ReadTimeout when positive, else to 30 seconds, for as long as
  /// TLS is active; they limit the handshake too. On failure the time-outs are cleared again and
  /// the connection stays open, in the clear, for the caller to close.
  void DoStartTLS() override;

 private:
  /// The TLS session while one is active: the library's context and connection objects, the
  /// state of the socket layer under them, and a failure met by a readiness check.
  struct TSession;

  void Handshake();
  void EndTLS() noexcept;
  void SetSocketTimeouts(int milliseconds) noexcept;

  std::unique_ptr<TSession> session_;  ///< none while the connection is in the clear
};

}  // namespace idimap
