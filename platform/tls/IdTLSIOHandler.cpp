/*
 * Puts the socket-level steps around a TLS session that a derived class runs, and turns its
 * failures into exceptions. Implicit TLS from Open and explicit TLS from DoStartTLS meet in
 * Handshake, which sets the socket's time-outs before StartSession and clears them if it throws.
 * Only Open then also closes the socket.
 */
#include "IdTLSIOHandler.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <utility>

namespace idimap {

namespace {

String HandshakeHead() {
  return String(IdText::SSLConnectError) + u"\r\n";
}

}  // namespace

void TIdTLSIOHandler::Open() {
  OpenSocket();
  if (PassThrough) return;
  try {
    Handshake();
  } catch (...) {
    CloseSocket();
    throw;
  }
}

void TIdTLSIOHandler::Close() {
  // The session ends first because its close_notify still needs the open descriptor.
  EndSession();
  CloseSocket();
}

void TIdTLSIOHandler::DoStartTLS() {
  if (!Connected()) throw EIdNotConnected(IdText::NotConnected);
  if (TLSActive()) return;
  Handshake();
}

void TIdTLSIOHandler::Handshake() {
  // Stored before StartSession, which may call ReadLimit(-1) and so read this value during the
  // handshake.
  sessionTimeoutMs_ = ReadTimeout > 0 ? ReadTimeout : TLSSocketTimeout;
  SetSocketTimeouts(sessionTimeoutMs_);
  try {
    StartSession();
  } catch (...) {
    // Zero means no time-out to the socket, so reads in the clear block without limit again.
    SetSocketTimeouts(0);
    throw;
  }
  PassThrough = false;
}

void TIdTLSIOHandler::SetSocketTimeouts(int milliseconds) noexcept {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  // The remainder goes in as microseconds: 1500 ms gives 1 s and 500000 us.
  tv.tv_usec = (milliseconds % 1000) * 1000;
  // A socket that refuses a time-out keeps working without one.
  (void)::setsockopt(SocketHandle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::setsockopt(SocketHandle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void TIdTLSIOHandler::RaiseReadLimitReached(int timeoutMs) {
  // Zero counts as a ReadTimeout too; only a negative value gives EAGAIN.
  if (timeoutMs >= 0) throw EIdReadTimeout(IdText::ReadTimeout);
  RaiseSocketError(EAGAIN);
}

void RaiseTLSHandshakeRefused(const String& reason, const String& file) {
  const String about = file.empty() ? String() : u": " + file;
  throw EIdOSSLUnderlyingCryptoError(HandshakeHead() + reason + about);
}

void RaiseTLSHandshakeEnded() {
  throw EIdOSSLConnectError(HandshakeHead() + IdText::SSLEofViolation);
}

void RaiseTLSHandshakeSocketError(int errorNumber) {
  String message = HandshakeHead() + SystemErrorText(errorNumber);
  if (errorNumber == EAGAIN) {
    throw EIdTLSHandshakeTimeout(std::move(message));
  }
  throw EIdOSSLConnectError(std::move(message));
}

void RaiseTLSHandshakeFailed(const String& detail) {
  throw EIdOSSLConnectError(HandshakeHead() + detail);
}

void RaiseTLSSessionError(const String& reason) {
  throw EIdOpenSSLAPISSLError(reason);
}

void RaiseTLSLibraryUnavailable() {
  throw EIdOSSLCouldNotLoadSSLLibrary(IdText::CouldNotLoadSSLLibrary);
}

}  // namespace idimap
