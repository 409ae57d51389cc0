// The TLS IO handler: OpenSSL 3 over the blocking socket handler.
//
// The client negotiates TLS 1.2 or newer, verifies the server's chain against OpenSSL's default
// verify paths (the system store; OpenSSL's own SSL_CERT_FILE / SSL_CERT_DIR override it) plus
// SSLOptions.RootCertFile, and checks that the certificate was issued for Host. The host name
// also goes out as SNI unless Host is an IP literal.
//
// Errors:
//  - The handshake raises EIdOSSLUnderlyingCryptoError when OpenSSL names a cause, else
//    EIdOSSLConnectError. The message is "Error connecting with SSL." CR LF, then:
//      * for a failed certificate check, OpenSSL's reason, ": " and the verification result,
//        e.g. "certificate verify failed: hostname mismatch", "...: certificate has expired",
//        "...: self-signed certificate", "...: unable to get local issuer certificate";
//      * for other TLS failures, OpenSSL's reason, e.g. "tlsv1 alert protocol version";
//      * when the server closes the connection during the handshake, exactly
//        "EOF was observed that violates the protocol";
//      * when the socket fails during the handshake, the system's description of errno,
//        e.g. "Connection reset by peer";
//      * when a file of SSLOptions cannot be used, the reason and the file, e.g.
//        "No such file or directory: /etc/imap/ca.pem".
//  - Reads and writes on the TLS connection: a socket failure raises EIdSocketError with errno
//    (as the plain socket does); the socket's time-out (30 seconds without a ReadTimeout) gives
//    EAGAIN there ("Socket Error # 11\r\nResource temporarily unavailable"), while a positive
//    ReadTimeout gives EIdReadTimeout "Read timed out." as on the plain socket. A TLS failure
//    raises EIdOpenSSLAPISSLError with OpenSSL's reason. The server's close_notify, and also a
//    close without it (which servers commonly do after their last reply), read as the end of the
//    input.
//  - OPENSSL_init_ssl failing raises EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library.".
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "../net/IdIOHandlerSocket.h"

// Settings of the TLS client. The defaults are the secure ones; the front end changes none.
class TIdSSLOptions {
 public:
  String RootCertFile;  // PEM file of extra trusted CAs, added to the default verify paths
  String CertFile;      // client certificate chain (PEM), optional
  String KeyFile;       // its private key (PEM), optional
  String CipherList;    // TLS 1.2 cipher list; empty: OpenSSL's default
  int VerifyDepth = 100;
  bool VerifyPeer = true;
  bool VerifyHostname = true;
  // Lowest protocol version offered (TLS1_2_VERSION or TLS1_3_VERSION); anything lower is
  // raised to TLS 1.2.
  int MinVersion = TLS1_2_VERSION;
};

// What the socket BIO under an SSL object works on: the descriptor, and the errno of its last
// failed recv or send (0: none), which tells a socket failure from the end of the input.
struct TIdSSLBioState {
  int fd = -1;
  int lastErrno = 0;
  bool dontWait = false;  // reads give "retry later" instead of blocking (after poll)
};

// What a failed OpenSSL call left behind: SSL_get_error's code (SSL_ERROR_NONE: nothing), the
// first entry of the error queue, the errno of the failed socket call, the verification result.
struct TIdSSLFailure {
  int code = SSL_ERROR_NONE;
  unsigned long error = 0;
  int sysErrno = 0;
  long verifyResult = X509_V_OK;
};

class TIdSSLIOHandlerSocketOpenSSL : public TIdIOHandlerSocket {
 public:
  using TIdIOHandlerSocket::TIdIOHandlerSocket;
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  TIdSSLOptions SSLOptions;

  bool IsTLSCapable() const override { return true; }
  bool TLSActive() const override { return ssl_ != nullptr; }

  // Connects; with PassThrough off, the TLS handshake follows at once (implicit TLS). A failed
  // handshake closes the socket before the error leaves.
  void Open() override;
  // Ends the TLS session (sends close_notify without waiting for the server's), then closes
  // the socket. Does nothing when nothing is open.
  void Close() override;

 protected:
  // The socket time-outs while TLS is active and ReadTimeout is not positive, in milliseconds.
  // Fixed for the client; a test may shorten it.
  int TLSSocketTimeout = 30000;

  // While TLS is active, reads honour ReadTimeout as on the plain socket; without one they wait
  // at most the socket's time-out, then raise EIdSocketError with EAGAIN as a blocking socket
  // read would. Records without application data (TLS 1.3 session tickets) and incomplete
  // records do not count as input; bytes already decrypted inside OpenSSL count at once. Each
  // read takes every record that has already arrived, up to size bytes.
  size_t RawRecv(char* buffer, size_t size, int timeoutMs) override;
  void RawSend(const char* data, size_t size) override;
  // Whether application data (or the end of the input, or an error, which the next read then
  // reports) arrives within milliseconds.
  bool RawReadable(int milliseconds) override;
  // The client handshake on the open connection (explicit TLS). Sets the socket's receive and
  // send time-outs to ReadTimeout when positive, else to 30 seconds, for as long as TLS is
  // active; they limit the handshake too. On failure the time-outs are cleared again and the
  // connection stays open, in the clear, for the caller to close.
  void DoStartTLS() override;

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const noexcept;
  };
  struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept;
  };

  std::unique_ptr<SSL_CTX, CtxDeleter> NewContext() const;
  void SetPeerName(SSL& ssl) const;
  void Handshake();
  bool ReadWithoutWaiting(char* buffer, size_t size, size_t& read);
  void EndTLS() noexcept;
  void SetSocketTimeouts(int milliseconds) noexcept;

  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  TIdSSLBioState bio_;
  TIdSSLFailure deferred_;  // seen by RawReadable, raised by the next read
  int socketTimeoutMs_ = 0;
  bool fatal_ = false;  // after a fatal error OpenSSL forbids SSL_shutdown
};
