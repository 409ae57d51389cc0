// The session against a private Dovecot: implicit TLS, STARTTLS, LOGIN and SASL PLAIN.
#include <gtest/gtest.h>

#include <memory>

#include "Protocols/IdIMAP4.h"
#include "platform/tls/IdSSLOpenSSL.h"
#include "support/DovecotFixture.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

using idtest::DovecotFixture;

// Logs in to a private Dovecot over TLS from the first byte or after STARTTLS, by LOGIN or SASL
// PLAIN, and checks the resulting state or the error raised. One server with three users serves
// the suite, while each test has its own client and TLS handler. A test calls Configure first,
// which sets the transport and alice's credentials, then replaces what it needs and calls
// OpenSession.
class RealSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    // The STARTTLS test needs this unencrypted listener; the others connect to port 993.
    options.imapPort = 143;
    options.users = {
        {"alice", "secret"}, {"quoter", "a\"b\\c"}, {"jurgen", "gr\xc3\xbc\xc3\x9f\xe2\x82\xac"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->TrustCaForProcess();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  // A client with a TLS transport, configured as the count operation configures it.
  void Configure(TIdUseTLS mode, const String& host, uint16_t port) {
    client.SetIOHandler(&tls);
    client.SetHost(host);
    client.SetPort(port);
    client.SetUseTLS(mode);
    client.Username = u"alice";
    client.Password = u"secret";
  }

  static std::unique_ptr<DovecotFixture> server_;
  TIdIMAP4 client;
  TIdSSLIOHandlerSocketOpenSSL tls;
};

std::unique_ptr<DovecotFixture> RealSession::server_;

TEST_F(RealSession, LoginOverImplicitTLSLearnsTheCapabilities) {
  Configure(utUseImplicitTLS, u"localhost", 993);
  ASSERT_TRUE(client.OpenSession(true));
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  EXPECT_TRUE(client.TLSActive());
  EXPECT_TRUE(client.CapabilitiesKnown);
  // Asked for in lower case although servers announce IMAP4rev1, so the lookup has to ignore case.
  EXPECT_TRUE(client.HasCapability(u"imap4rev1"));
  EXPECT_TRUE(client.HasCapability(u"IDLE"));
  EXPECT_NE(ToUtf8(client.GreetingBanner()).find("ready."), std::string::npos);
  client.CloseSession(true);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.SessionState, ssNonAuthenticated);
}

// A password with "ü" and "€" goes as a literal of its UTF-8 bytes, as the users file holds it.
TEST_F(RealSession, EightBitPasswordLogsIn) {
  Configure(utUseImplicitTLS, u"localhost", 993);
  client.Username = u"jurgen";
  client.Password = u"gr\u00fc\u00df\u20ac";
  ASSERT_TRUE(client.OpenSession(true));
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  client.CloseSession(true);
  // U+20AD differs from the euro sign U+20AC in the last UTF-8 byte alone (AD instead of AC), so
  // the refusal shows that the password counts down to its final byte.
  client.Password = u"gr\u00fc\u00df\u20ad";
  EXPECT_THROW(client.OpenSession(true), EIdReplyIMAP4Error);
  EXPECT_FALSE(client.Connected());
}

TEST_F(RealSession, WrongPasswordRaisesDovecotsText) {
  Configure(utUseImplicitTLS, u"localhost", 993);
  client.Password = u"wrong";
  ExpectRaises<EIdReplyIMAP4Error>([&] { client.OpenSession(true); },
                                   "[AUTHENTICATIONFAILED] Authentication failed.\r\n");
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.SessionState, ssNonAuthenticated);
}

TEST_F(RealSession, PasswordWithQuoteAndBackslashLogsIn) {
  Configure(utUseImplicitTLS, u"127.0.0.1", 993);
  client.Username = u"quoter";
  // Both the quote and the backslash are special inside an IMAP quoted string and need escaping
  // there; sent as they are, they would end or distort the argument.
  client.Password = u"a\"b\\c";
  ASSERT_TRUE(client.OpenSession(true));
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  client.CloseSession(true);
}

TEST_F(RealSession, SaslPlainLogsIn) {
  Configure(utUseImplicitTLS, u"localhost", 993);
  TIdSASLPlain plain;
  plain.Username = u"alice";
  plain.Password = u"secret";
  client.SASLMechanisms().Add(&plain);
  client.AuthType = iatSASL;
  ASSERT_TRUE(client.OpenSession(true));
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  EXPECT_TRUE(client.OpenMailbox(u"INBOX"));
  client.CloseSession(true);
}

TEST_F(RealSession, SaslWithWrongPasswordRaisesTheServersText) {
  Configure(utUseImplicitTLS, u"localhost", 993);
  TIdSASLPlain plain;
  plain.Username = u"alice";
  // The client's own Password still holds the right "secret" from Configure, so the refusal shows
  // that SASL takes its credentials from the mechanism.
  plain.Password = u"nope";
  client.SASLMechanisms().Add(&plain);
  client.AuthType = iatSASL;
  EXPECT_THROW(client.OpenSession(true), EIdReplyIMAP4Error);
  EXPECT_FALSE(client.Connected());
}

TEST_F(RealSession, RequiredStartTLSUpgradesBeforeLogin) {
  // The connection starts in the clear on port 143, and TLS must be active by the time OpenSession
  // returns.
  Configure(utUseRequireTLS, u"localhost", 143);
  ASSERT_TRUE(client.OpenSession(true));
  EXPECT_TRUE(client.TLSActive());
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  EXPECT_FALSE(client.HasCapability(u"STARTTLS")) << "the list was asked for again over TLS";
  client.CloseSession(true);
}

}  // namespace
