#include "IdSSLOpenSSL.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "../net/IdDeadline.h"

namespace idimap {

namespace {

// What the socket BIO under an SSL object works on: the descriptor, and the errno of its last
// failed recv or send (0: none), which tells a socket failure from the end of the input.
struct BioState {
  int fd = -1;
  int lastErrno = 0;
  bool dontWait = false;  // reads give "retry later" instead of blocking (after poll)
  // With a stop, a blocking read first waits in poll beside it, as long as the socket's
  // receive time-out would let it (waitMs), so that a stop ends a handshake too.
  const TIdStopSignal* stop = nullptr;
  int waitMs = -1;
};

// What a failed OpenSSL call left behind: SSL_get_error's code (SSL_ERROR_NONE: nothing), the
// first entry of the error queue, the errno of the failed socket call, the verification result.
struct TlsFailure {
  int code = SSL_ERROR_NONE;
  unsigned long error = 0;
  int sysErrno = 0;
  long verifyResult = X509_V_OK;
};

// --- The socket BIO ----------------------------------------------------------------------------
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a connection the peer
// has dropped, and turns the EAGAIN of an expired SO_RCVTIMEO into "retry later". This one sends
// with MSG_NOSIGNAL and reports every failure as final, keeping errno for the classification.
// Only reads made with dontWait (after poll, which keeps the time limits) may say "retry later":
// the record is not complete yet, or it carried no application data.

BioState& StateOf(BIO* bio) {
  return *static_cast<BioState*>(BIO_get_data(bio));
}

int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  BioState& state = StateOf(bio);
  for (;;) {
    ssize_t n = ::send(state.fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) {
      state.lastErrno = errno;
      return -1;
    }
  }
}

// The wait of a blocking read under a stop; false with lastErrno set when it ends without
// input: EAGAIN as the socket's time-out gives it, ECANCELED for the stop.
bool WaitBeforeBlockingRead(BioState& state) {
  if (state.dontWait || state.stop == nullptr) return true;
  const int ready = PollSocket(state.fd, POLLIN, state.waitMs, state.stop);
  if (ready > 0) return true;
  state.lastErrno = ready == 0 ? EAGAIN : errno;
  return false;
}

int BioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  BioState& state = StateOf(bio);
  if (!WaitBeforeBlockingRead(state)) return -1;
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

// Taken right after the failed call, before anything else can touch the error queue. The
// first entry of the queue is the root cause.
TlsFailure TakeFailure(const SSL* ssl, int ret, const BioState& bio) {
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

String ReasonText(const TlsFailure& failure) {
  // A failed system call inside OpenSSL (opening a file) carries errno as its reason.
  if (ERR_SYSTEM_ERROR(failure.error)) return SystemErrorText(ERR_GET_REASON(failure.error));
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

// Every TLS failure is raised here, as the contract's errors. Those of the handshake and of its
// setup name the file they were about, if any. The end of the input is no error for a read,
// which never brings it here; met by a write, it is the peer's close.
[[noreturn]] void RaiseTLSError(const TlsFailure& failure, TlsStage stage,
                                const String& file = {}) {
  if (stage == TlsStage::Handshake) {
    if (IsEndOfInput(failure)) RaiseTLSHandshakeEnded();
    if (failure.error != 0) RaiseTLSHandshakeRefused(ReasonText(failure), file);
    if (failure.sysErrno != 0) RaiseTLSHandshakeSocketError(failure.sysErrno);
    RaiseTLSHandshakeFailed(u"SSL_get_error " + IntToStr(failure.code));
  }
  if (failure.error == 0 && failure.sysErrno != 0) RaiseSocketError(failure.sysErrno);
  if (IsEndOfInput(failure)) throw EIdConnClosedGracefully(IdText::ConnClosedGracefully);
  if (failure.error != 0) RaiseTLSSessionError(ReasonText(failure));
  RaiseTLSSessionError(u"SSL_get_error " + IntToStr(failure.code));
}

// Raises the pending OpenSSL error of a setup call, naming the file it was about, if any.
[[noreturn]] void RaiseSetupError(const String& file = {}) {
  RaiseTLSError(TakeFailure(nullptr, 0, BioState{}), TlsStage::Handshake, file);
}

bool IsFatal(const TlsFailure& failure) {
  return failure.code == SSL_ERROR_SYSCALL || failure.code == SSL_ERROR_SSL;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

struct SslFree {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct CtxFree {
  void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A client context with the options' versions, trust, verification, ciphers and certificate.
CtxPtr NewContext(const TIdSSLOptions& options) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) RaiseSetupError();
  SSL_CTX_set_min_proto_version(
      ctx.get(), options.MinVersion == sslvTLSv1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
  // Without auto-retry a read that meets only non-application records (TLS 1.3 session
  // tickets) comes back, so the wait for data keeps to ReadTimeout and CanRead says no.
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) RaiseSetupError();
  const std::string caFile = ToUtf8(options.RootCertFile);
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    RaiseSetupError(options.RootCertFile);
  }
  SSL_CTX_set_verify(ctx.get(), options.VerifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_verify_depth(ctx.get(), options.VerifyDepth);
  if (!options.CipherList.empty() &&
      SSL_CTX_set_cipher_list(ctx.get(), ToUtf8(options.CipherList).c_str()) != 1) {
    RaiseSetupError();
  }
  if (!options.CertFile.empty() &&
      SSL_CTX_use_certificate_chain_file(ctx.get(), ToUtf8(options.CertFile).c_str()) != 1) {
    RaiseSetupError(options.CertFile);
  }
  if (!options.KeyFile.empty() &&
      SSL_CTX_use_PrivateKey_file(ctx.get(), ToUtf8(options.KeyFile).c_str(), SSL_FILETYPE_PEM) !=
          1) {
    RaiseSetupError(options.KeyFile);
  }
  return ctx;
}

// The name asked for (SNI) and the name the chain must have been issued for.
void SetPeerName(SSL& ssl, const String& hostName, const TIdSSLOptions& options) {
  const std::string host = ToUtf8(hostName);
  const bool ipLiteral = IsIPLiteral(host);
  // SNI: the server picks the certificate by the name asked for; an IP literal is no name.
  if (!ipLiteral && SSL_set_tlsext_host_name(&ssl, host.c_str()) != 1) RaiseSetupError();
  // Host-name check: the chain must also have been issued for the host (or the address)
  // connected to; a mismatch fails the verification, and with it the handshake.
  if (options.VerifyPeer && options.VerifyHostname) {
    const int set = ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(&ssl), host.c_str())
                              : SSL_set1_host(&ssl, host.c_str());
    if (set != 1) RaiseSetupError();
  }
}

}  // namespace

struct TIdSSLIOHandlerSocketOpenSSL::TSession {
  CtxPtr ctx;
  SslPtr ssl;  // owns the socket BIO, whose data is bio
  BioState bio;
  TlsFailure deferred;  // seen by RawReadable, raised by the next read
  bool fatal = false;   // after a fatal error OpenSSL forbids SSL_shutdown

  // One SSL_read_ex that gives "retry later" instead of waiting on the socket.
  bool ReadWithoutWaiting(char* buffer, size_t size, size_t& read);
};

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TComponent* owner)
    : TIdTLSIOHandler(owner) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  EndSession();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSession() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) RaiseTLSLibraryUnavailable();
  ERR_clear_error();
  auto session = std::make_unique<TSession>();
  session->ctx = NewContext(SSLOptions);
  session->ssl.reset(SSL_new(session->ctx.get()));
  if (!session->ssl) RaiseSetupError();
  session->bio = BioState{SocketHandle(), 0, false, StopSignal, ReadLimit(-1)};
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) RaiseSetupError();
  BIO_set_data(bio, &session->bio);
  SSL_set_bio(session->ssl.get(), bio, bio);  // the SSL object owns the BIO from here on
  SetPeerName(*session->ssl, Host, SSLOptions);

  ERR_clear_error();
  const int ret = SSL_connect(session->ssl.get());
  if (ret != 1) {
    RaiseTLSError(TakeFailure(session->ssl.get(), ret, session->bio), TlsStage::Handshake);
  }
  session_ = std::move(session);
}

void TIdSSLIOHandlerSocketOpenSSL::EndSession() noexcept {
  if (!session_) return;
  if (!session_->fatal) {
    // One call sends close_notify; waiting for the server's answer would only delay the close.
    ERR_clear_error();
    (void)SSL_shutdown(session_->ssl.get());
    ERR_clear_error();
  }
  session_.reset();
}

bool TIdSSLIOHandlerSocketOpenSSL::RawReadable(int milliseconds) {
  if (!session_) return LookReadable(milliseconds);
  TSession& tls = *session_;
  const TIdDeadline deadline(milliseconds);
  for (;;) {
    if (SSL_pending(tls.ssl.get()) > 0 || tls.deferred.code != SSL_ERROR_NONE) return true;
    if (!LookReadable(deadline.RemainingMs())) return false;
    // The socket has bytes; only a record with application data makes them input. The look
    // must not block: after records without data (session tickets) nothing more may come.
    char byte;
    size_t n = 0;
    ERR_clear_error();
    tls.bio.lastErrno = 0;
    tls.bio.dontWait = true;
    const int peeked = SSL_peek_ex(tls.ssl.get(), &byte, 1, &n);
    tls.bio.dontWait = false;
    if (peeked == 1) return true;
    const TlsFailure failure = TakeFailure(tls.ssl.get(), 0, tls.bio);
    if (failure.code == SSL_ERROR_WANT_READ) continue;
    tls.fatal = IsFatal(failure);
    tls.deferred = failure;
    return true;
  }
}

bool TIdSSLIOHandlerSocketOpenSSL::TSession::ReadWithoutWaiting(char* buffer, size_t size,
                                                                size_t& read) {
  ERR_clear_error();
  bio.lastErrno = 0;
  bio.dontWait = true;
  const int ret = SSL_read_ex(ssl.get(), buffer, size, &read);
  bio.dontWait = false;
  return ret == 1;
}

size_t TIdSSLIOHandlerSocketOpenSSL::RawRecv(char* buffer, size_t size, int timeoutMs) {
  if (!session_) return TIdIOHandlerSocket::RawRecv(buffer, size, timeoutMs);
  TSession& tls = *session_;
  // Without a ReadTimeout of its own the wait is limited by the socket's time-out, whose end
  // is the socket's error, as a blocking read would report it.
  const TIdDeadline deadline(ReadLimit(timeoutMs));
  size_t total = 0;
  while (total < size) {
    TlsFailure failure = std::exchange(tls.deferred, TlsFailure{});
    if (failure.code == SSL_ERROR_NONE) {
      size_t n = 0;
      if (tls.ReadWithoutWaiting(buffer + total, size - total, n)) {
        total += n;
        continue;  // more records may be waiting already
      }
      failure = TakeFailure(tls.ssl.get(), 0, tls.bio);
    }
    if (failure.code == SSL_ERROR_WANT_READ) {
      // Nothing more to decrypt yet: give what came, or wait for the socket.
      if (total > 0) break;
      if (!WaitReadable(deadline.RemainingMs())) RaiseReadLimitReached(timeoutMs);
      continue;
    }
    tls.fatal = IsFatal(failure);
    if (total > 0) {
      tls.deferred = failure;  // the bytes first; the next read reports the failure
      break;
    }
    // Servers often close without close_notify after their last reply: also the end.
    if (IsEndOfInput(failure)) break;
    RaiseTLSError(failure, TlsStage::Read);
  }
  return total;
}

void TIdSSLIOHandlerSocketOpenSSL::RawSend(const char* data, size_t size) {
  if (!session_) return TIdIOHandlerSocket::RawSend(data, size);
  TSession& tls = *session_;
  // A broken connection that a readiness check has already met is reported here as the
  // socket itself would report it, instead of by a send that can only fail differently.
  if (IsFatal(tls.deferred)) {
    RaiseTLSError(std::exchange(tls.deferred, TlsFailure{}), TlsStage::Write);
  }
  while (size > 0) {
    size_t n = 0;
    ERR_clear_error();
    tls.bio.lastErrno = 0;
    if (SSL_write_ex(tls.ssl.get(), data, size, &n) != 1) {
      const TlsFailure failure = TakeFailure(tls.ssl.get(), 0, tls.bio);
      if (failure.code == SSL_ERROR_WANT_READ || failure.code == SSL_ERROR_WANT_WRITE) continue;
      tls.fatal = IsFatal(failure);
      RaiseTLSError(failure, TlsStage::Write);
    }
    data += n;
    size -= n;
  }
}

}  // namespace idimap
