// The transport's exceptions. Each carries its message; the fixed texts stand in IdExceptions.cpp.
#pragma once

#include "../rtl/IdException.h"

namespace idimap {

class EIdException : public Exception {
 public:
  using Exception::Exception;
};

#define ID_DECLARE_EXCEPTION(Name, Base) \
  class Name : public Base {             \
   public:                               \
    using Base::Base;                    \
  }

// Exceptions that end a read or a connection without being an error of the program.
ID_DECLARE_EXCEPTION(EIdSilentException, EIdException);
ID_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);

ID_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
ID_DECLARE_EXCEPTION(EIdReadLnMaxLineLengthExceeded, EIdException);
ID_DECLARE_EXCEPTION(EIdReadLnWaitMaxAttemptsExceeded, EIdException);
ID_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
ID_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
ID_DECLARE_EXCEPTION(EIdHostRequired, EIdException);
ID_DECLARE_EXCEPTION(EIdPortRequired, EIdException);
ID_DECLARE_EXCEPTION(EIdConnectionStateError, EIdException);
ID_DECLARE_EXCEPTION(EIdReplyError, EIdException);

// Socket failures: the operating system's number and its description.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int errorCode, String message)
      : EIdException(std::move(message)), code_(errorCode) {}
  int LastError() const noexcept { return code_; }

 private:
  int code_;
};

// Explicit / implicit TLS client errors.
ID_DECLARE_EXCEPTION(EIdTLSClientException, EIdException);
ID_DECLARE_EXCEPTION(EIdTLSClientCanNotSetWhileConnected, EIdTLSClientException);
ID_DECLARE_EXCEPTION(EIdTLSClientSSLIOHandlerRequred, EIdTLSClientException);
ID_DECLARE_EXCEPTION(EIdTLSClientTLSNotAvailable, EIdTLSClientException);
ID_DECLARE_EXCEPTION(EIdTLSClientTLSHandShakeFailed, EIdTLSClientException);

// OpenSSL errors.
ID_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);
ID_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);
ID_DECLARE_EXCEPTION(EIdOpenSSLAPIError, EIdOpenSSLError);
ID_DECLARE_EXCEPTION(EIdOpenSSLAPISSLError, EIdOpenSSLAPIError);
ID_DECLARE_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLError);
ID_DECLARE_EXCEPTION(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPIError);

// SASL errors.
ID_DECLARE_EXCEPTION(EIdSASLException, EIdException);
ID_DECLARE_EXCEPTION(EIdSASLNotSupported, EIdSASLException);
ID_DECLARE_EXCEPTION(EIdSASLNotReady, EIdSASLException);

// The fixed texts of the transport layer, in one place.
namespace IdText {
extern const char16_t* const ConnClosedGracefully;   // "Connection Closed Gracefully."
extern const char16_t* const ReadTimeout;            // "Read timed out."
extern const char16_t* const MaxLineLengthExceeded;  // "Max line length exceeded."
extern const char16_t* const MaxAttemptsExceeded;    // "Max line read attempts exceeded."
extern const char16_t* const NotConnected;           // "Not Connected"
extern const char16_t* const AlreadyConnected;       // "Already connected."
extern const char16_t* const SocketErrorFormat;      // "Socket Error # %d\r\n%s"
extern const char16_t* const TLSCanNotSetWhileConnected;
extern const char16_t* const TLSIOHandlerRequired;
extern const char16_t* const TLSNegotiationFailed;  // "Start SSL negotiation command failed."
extern const char16_t* const TLSNotAvailable;       // "SSL is not available on this server."
extern const char16_t* const SSLConnectError;       // "Error connecting with SSL."
extern const char16_t* const SSLEofViolation;       // "EOF was observed that violates the protocol"
extern const char16_t* const CouldNotLoadSSLLibrary;  // "Could not load SSL library."
extern const char16_t* const SASLNotSupported;
extern const char16_t* const SASLNotReady;
extern const char16_t* const ReplyCodeNotValid;  // "Reply Code is not valid: %s"
}  // namespace IdText

// The operating system's description of an error number (errno), e.g. "Connection reset by
// peer"; safe to call from any thread.
String SystemErrorText(int errorNumber);
// Builds the socket error for an operating-system error number, with its description.
[[noreturn]] void RaiseSocketError(int errorCode);
// The same for a resolver failure (getaddrinfo's code and gai_strerror's description).
[[noreturn]] void RaiseResolverError(int gaiCode);

}  // namespace idimap
