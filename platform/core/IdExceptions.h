/// \file
/// The transport's exceptions. Each carries its message; the fixed texts stand in IdExceptions.cpp.
#pragma once

#include "../rtl/IdException.h"

namespace idimap {

/// The root of the transport's and the client's exceptions.
class EIdException : public Exception {
 public:
  using Exception::Exception;
};

/// Declares the exception class Name, derived from Base, with Base's constructors.
#define ID_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {             \
   public:                               \
    using Base::Base;                    \
  }

/// Exceptions that end a read or a connection without being an error of the program.
ID_DECLARE_EXCEPTION(EIdSilentException, EIdException);
/// The peer closed the connection: met by a read at the end of the input, or by a write after
/// it. Its text: "Connection Closed Gracefully."
ID_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);

/// A read waited longer than its time-out. Its text: "Read timed out."
ID_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
/// A line longer than the reader's limit. Its text: "Max line length exceeded."
ID_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
/// Only blank lines within the reads allowed. Its text: "Max line read attempts exceeded."
ID_DECLARE_EXCEPTION(EIdReadLnWaitMaxAttemptsExceeded, EIdException);
/// A read or a write without a connection or an IO handler. Its text: "Not Connected"
ID_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
/// A connect on a connection already open. Its text: "Already connected."
ID_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
/// A connect without a host name (an empty message).
ID_DECLARE_EXCEPTION(EIdHostRequired, EIdException);
/// A connect without a port (an empty message).
ID_DECLARE_EXCEPTION(EIdPortRequired, EIdException);
/// An operation that the connection's present state does not allow.
ID_DECLARE_EXCEPTION(EIdConnectionStateError, EIdException);
/// The base of the errors that a server's reply reports.
ID_DECLARE_EXCEPTION(EIdReplyError, EIdException);

/// Socket failures: the operating system's number and its description.
class EIdSocketError : public EIdException {
 public:
  /// An error with the operating system's (or the resolver's) number and the message.
  EIdSocketError(int errorCode, String message)
      : EIdException(std::move(message)), code_(errorCode) {}
  /// The error number given to the constructor.
  int LastError() const noexcept { return code_; }

 private:
  int code_;
};

/// Explicit / implicit TLS client errors.
ID_DECLARE_EXCEPTION(EIdTLSClientException, EIdException);
/// The TLS setting changed while the client is connected.
ID_DECLARE_EXCEPTION(EIdTLSClientCanNotSetWhileConnected, EIdTLSClientException);
/// TLS asked of a client without an IO handler that can run it.
ID_DECLARE_EXCEPTION(EIdTLSClientSSLIOHandlerRequred, EIdTLSClientException);
/// The server does not offer TLS or refused the command that starts it, or the IO handler
/// cannot run TLS.
ID_DECLARE_EXCEPTION(EIdTLSClientTLSNotAvailable, EIdTLSClientException);
/// The TLS handshake on a connection that started in the clear failed.
ID_DECLARE_EXCEPTION(EIdTLSClientTLSHandShakeFailed, EIdTLSClientException);

/// TLS errors: every TLS IO handler raises these, whichever library it runs
/// (platform/tls/IdTLSIOHandler.h); their names come from the first handler, the one over OpenSSL.
ID_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);
/// The TLS library could not be set up. Its text: "Could not load SSL library."
ID_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);
/// The base of the errors that a call of the TLS library reports.
ID_DECLARE_EXCEPTION(EIdOpenSSLAPIError, EIdOpenSSLError);
/// A TLS read or write failed, with the TLS library's reason.
ID_DECLARE_EXCEPTION(EIdOpenSSLAPISSLError, EIdOpenSSLAPIError);
/// The TLS handshake failed: "Error connecting with SSL." and, on a second line, the reason.
ID_DECLARE_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLError);
/// The TLS handshake or its set-up failed with an error of the TLS library's (such as a
/// certificate that does not verify): "Error connecting with SSL." and, on a second line, the
/// library's reason.
ID_DECLARE_EXCEPTION(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPIError);

/// SASL errors.
ID_DECLARE_EXCEPTION(EIdSASLException, EIdException);
/// The server offers none of the client's SASL mechanisms.
ID_DECLARE_EXCEPTION(EIdSASLNotSupported, EIdSASLException);
/// The server offers some of the client's SASL mechanisms, but none of them is ready to run
/// (such as one whose credentials are missing).
ID_DECLARE_EXCEPTION(EIdSASLNotReady, EIdSASLException);

/// The fixed texts of the transport layer, in one place.
namespace IdText {
extern const char16_t* const ConnClosedGracefully;   ///< "Connection Closed Gracefully."
extern const char16_t* const ReadTimeout;            ///< "Read timed out."
extern const char16_t* const MaxLineLengthExceeded;  ///< "Max line length exceeded."
extern const char16_t* const MaxAttemptsExceeded;    ///< "Max line read attempts exceeded."
extern const char16_t* const NotConnected;           ///< "Not Connected"
extern const char16_t* const AlreadyConnected;       ///< "Already connected."
extern const char16_t* const SocketErrorFormat;      ///< "Socket Error # %d\r\n%s"
/// "This value can not be set while the client is connected."
extern const char16_t* const TLSCanNotSetWhileConnected;
/// "SSL IOHandler is required for this setting"
extern const char16_t* const TLSIOHandlerRequired;
extern const char16_t* const TLSNegotiationFailed;  ///< "Start SSL negotiation command failed."
extern const char16_t* const TLSNotAvailable;       ///< "SSL is not available on this server."
extern const char16_t* const SSLConnectError;       ///< "Error connecting with SSL."
/// "EOF was observed that violates the protocol"
extern const char16_t* const SSLEofViolation;
extern const char16_t* const CouldNotLoadSSLLibrary;  ///< "Could not load SSL library."
/// "Doesn't support AUTH or the specified SASL handlers!!"
extern const char16_t* const SASLNotSupported;
/// "The specified SASL handlers are not ready!!"
extern const char16_t* const SASLNotReady;
extern const char16_t* const ReplyCodeNotValid;  ///< "Reply Code is not valid: %s"
}  // namespace IdText

/// The operating system's description of an error number (errno), e.g. "Connection reset by
/// peer"; safe to call from any thread.
String SystemErrorText(int errorNumber);
/// Raises EIdSocketError for an operating-system error number: "Socket Error # N", CR LF and
/// the description.
[[noreturn]] void RaiseSocketError(int errorCode);
/// The same for a resolver failure (getaddrinfo's code and gai_strerror's description); for
/// EAI_SYSTEM, the socket error of errno instead.
[[noreturn]] void RaiseResolverError(int gaiCode);

}  // namespace idimap
