/*
 * Holds the transport's fixed message texts and turns system and resolver error numbers into
 * EIdSocketError. Both raising functions find a description for their number and end in one
 * helper, which builds the message. A resolver failure can switch to the system path when errno
 * holds the real cause.
 */
#include "IdExceptions.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace idimap {

namespace IdText {
// Namespace-scope constants have internal linkage by default; the extern declarations in the
// included header make these visible to other files.
const char16_t* const ConnClosedGracefully = u"Connection Closed Gracefully.";
const char16_t* const ReadTimeout = u"Read timed out.";
const char16_t* const MaxLineLengthExceeded = u"Max line length exceeded.";
const char16_t* const MaxAttemptsExceeded = u"Max line read attempts exceeded.";
const char16_t* const NotConnected = u"Not Connected";
const char16_t* const AlreadyConnected = u"Already connected.";
const char16_t* const SocketErrorFormat = u"Socket Error # %d\r\n%s";
const char16_t* const TLSCanNotSetWhileConnected =
    u"This value can not be set while the client is connected.";
const char16_t* const TLSIOHandlerRequired = u"SSL IOHandler is required for this setting";
const char16_t* const TLSNegotiationFailed = u"Start SSL negotiation command failed.";
const char16_t* const TLSNotAvailable = u"SSL is not available on this server.";
const char16_t* const SSLConnectError = u"Error connecting with SSL.";
const char16_t* const SSLEofViolation = u"EOF was observed that violates the protocol";
const char16_t* const CouldNotLoadSSLLibrary = u"Could not load SSL library.";
const char16_t* const SASLNotSupported = u"Doesn't support AUTH or the specified SASL handlers!!";
const char16_t* const SASLNotReady = u"The specified SASL handlers are not ready!!";
const char16_t* const ReplyCodeNotValid = u"Reply Code is not valid: %s";
}  // namespace IdText

namespace {

// strerror_r comes in two shapes (GNU gives a pointer, POSIX fills the buffer); both end here.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  // Overload resolution on strerror_r's return type picks the variant, leaving the other unused. A
  // nonzero result means the call failed, so the buffer is not relied on.
  return result == 0 ? buffer : "Unknown error";
}
// The GNU form may return a static string and leave the buffer untouched, so only the returned
// pointer counts.
[[maybe_unused]] const char* ErrorText(const char* result, const char*) {
  return result;
}

// The number goes in twice: as LastError's value and as text in the message, so code 104 gives
// "Socket Error # 104", CR LF, then the description.
[[noreturn]] void RaiseWithText(int code, String text) {
  throw EIdSocketError(code,
                       FormatMessage(IdText::SocketErrorFormat, {IntToStr(code), std::move(text)}));
}

}  // namespace

String SystemErrorText(int errorNumber) {
  char buffer[256] = {};
  return FromUtf8(ErrorText(strerror_r(errorNumber, buffer, sizeof buffer), buffer));
}

void RaiseSocketError(int errorCode) {
  RaiseWithText(errorCode, SystemErrorText(errorCode));
}

void RaiseResolverError(int gaiCode) {
  // For a system failure the resolver leaves the actual reason in errno.
  if (gaiCode == EAI_SYSTEM && errno != 0) RaiseSocketError(errno);
  // Here LastError gives the resolver's code, not an errno value; EAI_SYSTEM with errno 0 also
  // ends here.
  RaiseWithText(gaiCode, FromUtf8(gai_strerror(gaiCode)));
}

}  // namespace idimap
