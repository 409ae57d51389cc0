/// \file
/// The TLS IO handler over OpenSSL 3: one implementation of TIdTLSIOHandler (IdTLSIOHandler.h,
/// which describes the handshake, the deadline and the errors every TLS handler shares).
///
/// The system's trusted CAs are OpenSSL's default verify paths; OpenSSL's own SSL_CERT_FILE /
/// SSL_CERT_DIR override them. SSLOptions.VerifyDepth is OpenSSL's verify depth, and
/// SSLOptions.CipherList is in OpenSSL's cipher-list format.
///
/// OpenSSL's texts in the errors:
///  - for a failed certificate check, OpenSSL's reason, ": " and the verification result,
///    e.g. "certificate verify failed: hostname mismatch", "...: certificate has expired",
///    "...: self-signed certificate", "...: unable to get local issuer certificate";
///  - for other TLS failures, OpenSSL's reason, e.g. "tlsv1 alert protocol version" in a
///    handshake, "decryption failed or bad record mac" on a read;
///  - when a file of SSLOptions cannot be used, the reason and the file, e.g.
///    "No such file or directory: /etc/imap/ca.pem";
///  - OPENSSL_init_ssl failing raises EIdOSSLCouldNotLoadSSLLibrary.
///
/// The header names no type of OpenSSL; the session lives in the source.
#pragma once

#include <memory>

#include "IdTLSIOHandler.h"

namespace idimap {

/// The TLS IO handler over OpenSSL: implicit (PassThrough off when Open runs) or explicit
/// (StartTLS on the open connection).
class TIdSSLIOHandlerSocketOpenSSL : public TIdTLSIOHandler {
 public:
  /// A handler in the clear (PassThrough on) with the default SSLOptions.
  explicit TIdSSLIOHandlerSocketOpenSSL(TComponent* owner = nullptr);
  /// Ends an active TLS session (close_notify) and closes the socket.
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  bool TLSActive() const override { return session_ != nullptr; }

 protected:
  /// While TLS is active, reads keep to the deadline of TIdTLSIOHandler. Records without
  /// application data (TLS 1.3 session tickets) and incomplete records do not count as input;
  /// bytes already decrypted inside OpenSSL count at once. Each read takes every record that has
  /// already arrived, up to size bytes.
  size_t RawRecv(char* buffer, size_t size, int timeoutMs) override;
  void RawSend(const char* data, size_t size) override;
  /// Whether application data (or the end of the input, or an error, which the next read then
  /// reports) arrives within milliseconds; false at once when the StopSignal or the WakeHandle
  /// ends the look (LookReadable).
  bool RawReadable(int milliseconds) override;

  /// OpenSSL's client handshake: a context with SSLOptions, SNI and the host-name check, then
  /// SSL_connect.
  void StartSession() override;
  /// One SSL_shutdown (close_notify), unless a fatal error forbids it; then the session goes.
  void EndSession() noexcept override;

 private:
  /// The TLS session while one is active: the library's context and connection objects, the
  /// state of the socket layer under them, and a failure met by a readiness check.
  struct TSession;

  std::unique_ptr<TSession> session_;  ///< none while the connection is in the clear
};

}  // namespace idimap
