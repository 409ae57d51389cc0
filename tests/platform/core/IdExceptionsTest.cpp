/*
 * Pins down the wording of error messages: first the fixed constants, then messages built at run
 * time from a code by the raising helpers. For the latter, the tests inspect both the stored
 * number and the finished text. The expected numbers and system wording are those of Linux with
 * glibc, so the run-time cases hold only there.
 */
#include "platform/core/IdExceptions.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "support/Raised.h"

using namespace idimap;

namespace {

TEST(IdExceptionsTest, FixedTexts) {
  const struct {
    const char16_t* constant;
    const char16_t* text;
  } cases[] = {
      {IdText::ConnClosedGracefully, u"Connection Closed Gracefully."},
      {IdText::ReadTimeout, u"Read timed out."},
      {IdText::MaxLineLengthExceeded, u"Max line length exceeded."},
      {IdText::MaxAttemptsExceeded, u"Max line read attempts exceeded."},
      {IdText::NotConnected, u"Not Connected"},
      {IdText::AlreadyConnected, u"Already connected."},
      {IdText::SocketErrorFormat, u"Socket Error # %d\r\n%s"},
      {IdText::TLSCanNotSetWhileConnected,
       u"This value can not be set while the client is connected."},
      {IdText::TLSIOHandlerRequired, u"SSL IOHandler is required for this setting"},
      {IdText::TLSNegotiationFailed, u"Start SSL negotiation command failed."},
      {IdText::TLSNotAvailable, u"SSL is not available on this server."},
      {IdText::SSLConnectError, u"Error connecting with SSL."},
      {IdText::SSLEofViolation, u"EOF was observed that violates the protocol"},
      {IdText::CouldNotLoadSSLLibrary, u"Could not load SSL library."},
      {IdText::SASLNotSupported, u"Doesn't support AUTH or the specified SASL handlers!!"},
      {IdText::SASLNotReady, u"The specified SASL handlers are not ready!!"},
      {IdText::ReplyCodeNotValid, u"Reply Code is not valid: %s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    // Both sides are wrapped in String because comparing the two char16_t pointers would compare
    // addresses, not text.
    EXPECT_EQ(String(c.constant), String(c.text));
  }
}

TEST(IdExceptionsTest, SocketErrorCarriesTheSystemNumberAndText) {
  const struct {
    int code;
    std::string message;
  } cases[] = {
      {ECONNREFUSED, "Socket Error # 111\r\nConnection refused"},
      {ECONNRESET, "Socket Error # 104\r\nConnection reset by peer"},
      {ETIMEDOUT, "Socket Error # 110\r\nConnection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto error = Caught<EIdSocketError>([&] { RaiseSocketError(c.code); });
    // Fatal on purpose: error is dereferenced below, and a missing exception ends the whole test,
    // leaving the remaining rows unrun.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->LastError(), c.code);
    EXPECT_EQ(std::string(error->what()), c.message);
    // The narrow text is UTF-8 and Message() is a String, so the expected text is converted before
    // comparing; both must contain the same line break.
    EXPECT_EQ(error->Message(), FromUtf8(c.message));
  }
}

TEST(IdExceptionsTest, ResolverErrorCarriesTheResolverNumberAndText) {
  // Resolver codes are numbered apart from errno and are negative in glibc, yet they travel in the
  // same exception type and the same format.
  const auto error = Caught<EIdSocketError>([] { RaiseResolverError(EAI_NONAME); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->LastError(), EAI_NONAME);
  EXPECT_EQ(std::string(error->what()), "Socket Error # -2\r\nName or service not known");
}

}  // namespace
