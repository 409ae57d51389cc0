#include "IdSSLOpenSSL.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace {

// --- The socket BIO ----------------------------------------------------------------------------
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a connection the peer
// has dropped, and turns the EAGAIN of an expired SO_RCVTIMEO into "retry later". This one sends
// with MSG_NOSIGNAL and reports every failure as final, keeping errno for the classification.
// Only reads made with dontWait (after poll, which keeps the time limits) may say "retry later":
// the record is not complete yet, or it carried no application data.

TIdSSLBioState& StateOf(BIO* bio) {
  return *static_cast<TIdSSLBioState*>(BIO_get_data(bio));
}

int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  TIdSSLBioState& state = StateOf(bio);
  for (;;) {
    ssize_t n = ::send(state.fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) {
      state.lastErrno = errno;
      return -1;
    }
  }
}

int BioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  TIdSSLBioState& state = StateOf(bio);
  for (;;) {
    ssize_t n =
        ::recv(state.fd, buffer, static_cast<size_t>(size), state.dontWait ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<int>(n);
    if (state.dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (errno != EINTR) {
      state.lastErrno = errno;
      return -1;
    }
  }
}

// BIO_eof stays false, so the end of the input reaches the classification below as
// SSL_ERROR_SYSCALL without errno, the same for handshake and reads.
long BioCtrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* MakeSocketBioMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "id socket");
  if (method == nullptr) return nullptr;
  BIO_meth_set_write(method, BioWrite);
  BIO_meth_set_read(method, BioRead);
  BIO_meth_set_ctrl(method, BioCtrl);
  BIO_meth_set_create(method, BioCreate);
  return method;
}

BIO_METHOD* SocketBioMethod() {
  static const std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> method(MakeSocketBioMethod(),
                                                                            &BIO_meth_free);
  return method.get();
}

// --- Errors ------------------------------------------------------------------------------------

using TlsFailure = TIdSSLFailure;
using Clock = std::chrono::steady_clock;

// Taken right after the failed call, before anything else can touch the error queue. The
// first entry of the queue is the root cause.
TlsFailure TakeFailure(const SSL* ssl, int ret, const TIdSSLBioState& bio) {
  TlsFailure failure;
  if (ssl != nullptr) {
    failure.code = SSL_get_error(ssl, ret);
    failure.verifyResult = SSL_get_verify_result(ssl);
  }
  failure.error = ERR_get_error();
  failure.sysErrno = bio.lastErrno;
  ERR_clear_error();
  return failure;
}

bool IsEndOfInput(const TlsFailure& failure) {
  if (failure.code == SSL_ERROR_ZERO_RETURN) return true;
  if (failure.error != 0) {
    return ERR_GET_LIB(failure.error) == ERR_LIB_SSL &&
           ERR_GET_REASON(failure.error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  }
  return failure.code == SSL_ERROR_SYSCALL && failure.sysErrno == 0;
}

String SystemText(int error) {
  char buffer[256] = {};
  // GNU strerror_r gives the text as its result, possibly not in buffer.
  return FromUtf8(strerror_r(error, buffer, sizeof buffer));
}

String ReasonText(const TlsFailure& failure) {
  // A failed system call inside OpenSSL (opening a file) carries errno as its reason.
  if (ERR_SYSTEM_ERROR(failure.error)) return SystemText(ERR_GET_REASON(failure.error));
  const char* reason = ERR_reason_error_string(failure.error);
  std::string text;
  if (reason != nullptr) {
    text = reason;
  } else {
    char buffer[256];
    ERR_error_string_n(failure.error, buffer, sizeof buffer);
    text = buffer;
  }
  if (ERR_GET_LIB(failure.error) == ERR_LIB_SSL &&
      ERR_GET_REASON(failure.error) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
      failure.verifyResult != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(failure.verifyResult);
  }
  return FromUtf8(text);
}

enum class TlsStage { Handshake, Read, Write };

// Every TLS failure is raised here. The handshake's errors (and those of its setup, which name
// the file they were about, if any) carry the fixed first line; those after it are the
// socket's or OpenSSL's own. The end of the input is no error for a read, which never brings
// it here; met by a write, it is the peer's close.
[[noreturn]] void RaiseTLSError(const TlsFailure& failure, TlsStage stage,
                                const String& file = {}) {
  const String head = String(IdText::SSLConnectError) + u"\r\n";
  if (stage == TlsStage::Handshake) {
    if (IsEndOfInput(failure)) throw EIdOSSLConnectError(head + IdText::SSLEofViolation);
    if (failure.error != 0) {
      const String about = file.empty() ? String() : u": " + file;
      throw EIdOSSLUnderlyingCryptoError(head + ReasonText(failure) + about);
    }
    if (failure.sysErrno != 0) throw EIdOSSLConnectError(head + SystemText(failure.sysErrno));
    throw EIdOSSLConnectError(head + u"SSL_get_error " + IntToStr(failure.code));
  }
  if (failure.error == 0 && failure.sysErrno != 0) RaiseSocketError(failure.sysErrno);
  if (IsEndOfInput(failure)) throw EIdConnClosedGracefully(IdText::ConnClosedGracefully);
  if (failure.error != 0) throw EIdOpenSSLAPISSLError(ReasonText(failure));
  throw EIdOpenSSLAPISSLError(u"SSL_get_error " + IntToStr(failure.code));
}

// Raises the pending OpenSSL error of a setup call, naming the file it was about, if any.
[[noreturn]] void RaiseSetupError(const String& file = {}) {
  RaiseTLSError(TakeFailure(nullptr, 0, TIdSSLBioState{}), TlsStage::Handshake, file);
}

bool IsFatal(const TlsFailure& failure) {
  return failure.code == SSL_ERROR_SYSCALL || failure.code == SSL_ERROR_SSL;
}

// Milliseconds left for poll(); -1 stays "no limit".
int Remaining(int timeoutMs, Clock::time_point deadline) {
  if (timeoutMs < 0) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

void TIdSSLIOHandlerSocketOpenSSL::SslDeleter::operator()(SSL* ssl) const noexcept {
  SSL_free(ssl);
}

void TIdSSLIOHandlerSocketOpenSSL::CtxDeleter::operator()(SSL_CTX* ctx) const noexcept {
  SSL_CTX_free(ctx);
}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  EndTLS();
}

void TIdSSLIOHandlerSocketOpenSSL::Open() {
  OpenSocket();
  if (PassThrough) return;
  try {
    Handshake();
  } catch (...) {
    CloseSocket();
    throw;
  }
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
  EndTLS();
  CloseSocket();
}

void TIdSSLIOHandlerSocketOpenSSL::DoStartTLS() {
  if (!Connected()) throw EIdNotConnected(IdText::NotConnected);
  if (ssl_) return;
  Handshake();
}

std::unique_ptr<SSL_CTX, TIdSSLIOHandlerSocketOpenSSL::CtxDeleter>
TIdSSLIOHandlerSocketOpenSSL::NewContext() const {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) RaiseSetupError();
  SSL_CTX_set_min_proto_version(ctx.get(), std::max(SSLOptions.MinVersion, TLS1_2_VERSION));
  // Without auto-retry a read that meets only non-application records (TLS 1.3 session
  // tickets) comes back, so the wait for data keeps to ReadTimeout and CanRead says no.
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) RaiseSetupError();
  const std::string caFile = ToUtf8(SSLOptions.RootCertFile);
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    RaiseSetupError(SSLOptions.RootCertFile);
  }
  SSL_CTX_set_verify(ctx.get(), SSLOptions.VerifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_verify_depth(ctx.get(), SSLOptions.VerifyDepth);
  if (!SSLOptions.CipherList.empty() &&
      SSL_CTX_set_cipher_list(ctx.get(), ToUtf8(SSLOptions.CipherList).c_str()) != 1) {
    RaiseSetupError();
  }
  if (!SSLOptions.CertFile.empty() &&
      SSL_CTX_use_certificate_chain_file(ctx.get(), ToUtf8(SSLOptions.CertFile).c_str()) != 1) {
    RaiseSetupError(SSLOptions.CertFile);
  }
  if (!SSLOptions.KeyFile.empty() &&
      SSL_CTX_use_PrivateKey_file(ctx.get(), ToUtf8(SSLOptions.KeyFile).c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    RaiseSetupError(SSLOptions.KeyFile);
  }
  return ctx;
}

void TIdSSLIOHandlerSocketOpenSSL::SetPeerName(SSL& ssl) const {
  const std::string host = ToUtf8(Host);
  const bool ipLiteral = IsIPLiteral(host);
  // SNI: the server picks the certificate by the name asked for; an IP literal is no name.
  if (!ipLiteral && SSL_set_tlsext_host_name(&ssl, host.c_str()) != 1) RaiseSetupError();
  // Host-name check: the chain must also have been issued for the host (or the address)
  // connected to; a mismatch fails the verification, and with it the handshake.
  if (SSLOptions.VerifyPeer && SSLOptions.VerifyHostname) {
    const int set = ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(&ssl), host.c_str())
                              : SSL_set1_host(&ssl, host.c_str());
    if (set != 1) RaiseSetupError();
  }
}

void TIdSSLIOHandlerSocketOpenSSL::Handshake() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) {
    throw EIdOSSLCouldNotLoadSSLLibrary(IdText::CouldNotLoadSSLLibrary);
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx = NewContext();
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl) RaiseSetupError();
  bio_ = TIdSSLBioState{SocketHandle(), 0};
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) RaiseSetupError();
  BIO_set_data(bio, &bio_);
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO from here on
  SetPeerName(*ssl);

  socketTimeoutMs_ = ReadTimeout > 0 ? ReadTimeout : TLSSocketTimeout;
  SetSocketTimeouts(socketTimeoutMs_);
  ERR_clear_error();
  const int ret = SSL_connect(ssl.get());
  if (ret != 1) {
    const TlsFailure failure = TakeFailure(ssl.get(), ret, bio_);
    SetSocketTimeouts(0);
    RaiseTLSError(failure, TlsStage::Handshake);
  }
  ctx_ = std::move(ctx);
  ssl_ = std::move(ssl);
  fatal_ = false;
  PassThrough = false;
}

void TIdSSLIOHandlerSocketOpenSSL::EndTLS() noexcept {
  if (!ssl_) return;
  if (!fatal_) {
    // One call sends close_notify; waiting for the server's answer would only delay the close.
    ERR_clear_error();
    (void)SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  ssl_.reset();
  ctx_.reset();
  deferred_ = TlsFailure{};
  fatal_ = false;
}

void TIdSSLIOHandlerSocketOpenSSL::SetSocketTimeouts(int milliseconds) noexcept {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  // A socket that refuses a time-out keeps working without one.
  (void)::setsockopt(SocketHandle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::setsockopt(SocketHandle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool TIdSSLIOHandlerSocketOpenSSL::RawReadable(int milliseconds) {
  if (!ssl_) return WaitReadable(milliseconds);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  for (;;) {
    if (SSL_pending(ssl_.get()) > 0 || deferred_.code != SSL_ERROR_NONE) return true;
    if (!WaitReadable(Remaining(milliseconds, deadline))) return false;
    // The socket has bytes; only a record with application data makes them input. The look
    // must not block: after records without data (session tickets) nothing more may come.
    char byte;
    size_t n = 0;
    ERR_clear_error();
    bio_.lastErrno = 0;
    bio_.dontWait = true;
    const int peeked = SSL_peek_ex(ssl_.get(), &byte, 1, &n);
    bio_.dontWait = false;
    if (peeked == 1) return true;
    const TlsFailure failure = TakeFailure(ssl_.get(), 0, bio_);
    if (failure.code == SSL_ERROR_WANT_READ) continue;
    fatal_ = IsFatal(failure);
    deferred_ = failure;
    return true;
  }
}

bool TIdSSLIOHandlerSocketOpenSSL::ReadWithoutWaiting(char* buffer, size_t size, size_t& read) {
  ERR_clear_error();
  bio_.lastErrno = 0;
  bio_.dontWait = true;
  const int ret = SSL_read_ex(ssl_.get(), buffer, size, &read);
  bio_.dontWait = false;
  return ret == 1;
}

size_t TIdSSLIOHandlerSocketOpenSSL::RawRecv(char* buffer, size_t size, int timeoutMs) {
  if (!ssl_) return TIdIOHandlerSocket::RawRecv(buffer, size, timeoutMs);
  // Without a ReadTimeout of its own the wait is limited by the socket's time-out, whose end
  // is the socket's error, as a blocking read would report it.
  const int limitMs = timeoutMs >= 0 ? timeoutMs : socketTimeoutMs_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  size_t total = 0;
  while (total < size) {
    TlsFailure failure = std::exchange(deferred_, TlsFailure{});
    if (failure.code == SSL_ERROR_NONE) {
      size_t n = 0;
      if (ReadWithoutWaiting(buffer + total, size - total, n)) {
        total += n;
        continue;  // more records may be waiting already
      }
      failure = TakeFailure(ssl_.get(), 0, bio_);
    }
    if (failure.code == SSL_ERROR_WANT_READ) {
      // Nothing more to decrypt yet: give what came, or wait for the socket.
      if (total > 0) break;
      if (!WaitReadable(Remaining(limitMs, deadline))) {
        if (timeoutMs >= 0) throw EIdReadTimeout(IdText::ReadTimeout);
        RaiseSocketError(EAGAIN);
      }
      continue;
    }
    fatal_ = IsFatal(failure);
    if (total > 0) {
      deferred_ = failure;  // the bytes first; the next read reports the failure
      break;
    }
    // Servers often close without close_notify after their last reply: also the end.
    if (IsEndOfInput(failure)) break;
    RaiseTLSError(failure, TlsStage::Read);
  }
  return total;
}

void TIdSSLIOHandlerSocketOpenSSL::RawSend(const char* data, size_t size) {
  if (!ssl_) return TIdIOHandlerSocket::RawSend(data, size);
  // A broken connection that a readiness check has already met is reported here as the
  // socket itself would report it, instead of by a send that can only fail differently.
  if (IsFatal(deferred_)) RaiseTLSError(std::exchange(deferred_, TlsFailure{}), TlsStage::Write);
  while (size > 0) {
    size_t n = 0;
    ERR_clear_error();
    bio_.lastErrno = 0;
    if (SSL_write_ex(ssl_.get(), data, size, &n) != 1) {
      const TlsFailure failure = TakeFailure(ssl_.get(), 0, bio_);
      if (failure.code == SSL_ERROR_WANT_READ || failure.code == SSL_ERROR_WANT_WRITE) continue;
      fatal_ = IsFatal(failure);
      RaiseTLSError(failure, TlsStage::Write);
    }
    data += n;
    size -= n;
  }
}
