// The inbox count against a real server: the private Dovecot on port 993 of 127.0.0.1, its
// test CA trusted through SSL_CERT_FILE. CTest runs this binary in a network namespace of its
// own, so the fixed port is free and nothing outside is reachable.
#include "InboxCount.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "platform/tls/IdSSLOpenSSL.h"
#include "support/DovecotFixture.h"
#include "support/Raised.h"
#include "support/TlsRecordingProxy.h"

using namespace idimap;

using idtest::DovecotFixture;

namespace {

// --- Straight to the server -------------------------------------------------------------------

class InboxCountReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.users = {{"empty", "e-pass"},
                     {"one", "o-pass"},
                     {"many", "m-pass"},
                     {"alice", "secret"},
                     {"quoter", "a\"b\\c d"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->AddMessages("one", 1);
    server_->AddMessages("many", 3000);
    server_->AddMessages("alice", 3);
    server_->AddMessages("quoter", 2);
    server_->TrustCaForProcess();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  static std::unique_ptr<DovecotFixture> server_;
};

std::unique_ptr<DovecotFixture> InboxCountReal::server_;

struct CountCase {
  const char16_t* user;
  const char16_t* password;
  int32_t count;
};

class InboxCountRealCounts : public InboxCountReal,
                             public ::testing::WithParamInterface<CountCase> {};

TEST_P(InboxCountRealCounts, GivesTheNumberOfMessagesInTheInbox) {
  const CountCase& c = GetParam();
  EXPECT_EQ(GetInboxMessageCountFromHost(u"localhost", c.user, c.password), c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Inboxes, InboxCountRealCounts,
    ::testing::Values(CountCase{u"empty", u"e-pass", 0}, CountCase{u"one", u"o-pass", 1},
                      CountCase{u"many", u"m-pass", 3000},
                      // Quotes, a backslash and a space reach the server intact.
                      CountCase{u"quoter", u"a\"b\\c d", 2}));

TEST_F(InboxCountReal, ConnectsByAddressAsWellAsByName) {
  // The server's certificate names 127.0.0.1 as well as localhost.
  EXPECT_EQ(GetInboxMessageCountFromHost(u"127.0.0.1", u"alice", u"secret"), 3);
}

TEST_F(InboxCountReal, RefusedLoginRaisesWithTheServersText) {
  struct Row {
    const char16_t* user;
    const char16_t* password;
    const char* message;
  } rows[] = {
      {u"alice", u"wrong", "[AUTHENTICATIONFAILED] Authentication failed.\r\n"},
      {u"nobody", u"secret", "[AUTHENTICATIONFAILED] Authentication failed.\r\n"},
      // No password: LOGIN goes out with the user name alone, which Dovecot rejects as BAD.
      {u"alice", u"", "Error in IMAP command received by server.\r\n"},
      {u"", u"", "Error in IMAP command received by server.\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(ToUtf8(row.user) + " / " + ToUtf8(row.password));
    EXPECT_EQ(RaisedMessage<EIdReplyIMAP4Error>(
                  [&] { GetInboxMessageCountFromHost(u"localhost", row.user, row.password); }),
              row.message);
  }
}

TEST_F(InboxCountReal, LineBreakInThePasswordIsRefusedBeforeItIsSent) {
  const std::string message = RaisedMessage<EIdException>(
      [] { GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret\r\nC2 DELETE INBOX"); });
  EXPECT_EQ(message, "User name or password contains a line break (CR or LF) and cannot be sent.");
  EXPECT_EQ(GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"), 3);
}

TEST_F(InboxCountReal, UnreachableServerRaisesTheSocketError) {
  // Inside the private namespace no name server is reachable, so the resolver cannot say more
  // than that it failed for now; with one, a name under .invalid is not found.
  const bool sealed = std::getenv("ID_IN_NETNS") != nullptr;
  struct Row {
    const char16_t* host;
    std::string message;
  } rows[] = {
      {u"no-such-host.invalid", sealed ? "Socket Error # -3\r\nTemporary failure in name resolution"
                                       : "Socket Error # -2\r\nName or service not known"},
      // Nothing listens on 127.0.0.2.
      {u"127.0.0.2", "Socket Error # 111\r\nConnection refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(ToUtf8(row.host));
    EXPECT_EQ(RaisedMessage<EIdSocketError>(
                  [&] { GetInboxMessageCountFromHost(row.host, u"alice", u"secret"); }),
              row.message);
  }
}

TEST_F(InboxCountReal, CertificateFromAnUntrustedAuthorityFailsTheHandshake) {
  // Without SSL_CERT_FILE only the system's trusted roots count, and the test CA is not one.
  const char* trusted = std::getenv("SSL_CERT_FILE");
  ASSERT_NE(trusted, nullptr);
  const std::string caFile = trusted;
  unsetenv("SSL_CERT_FILE");
  const std::string message = RaisedMessage<EIdOpenSSLError>(
      [] { GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"); });
  setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  EXPECT_EQ(message,
            "Error connecting with SSL.\r\n"
            "certificate verify failed: unable to get local issuer certificate");
}

TEST_F(InboxCountReal, CallsInARowAreIndependent) {
  EXPECT_EQ(RaisedMessage<EIdReplyIMAP4Error>(
                [] { GetInboxMessageCountFromHost(u"localhost", u"alice", u"wrong"); }),
            "[AUTHENTICATIONFAILED] Authentication failed.\r\n");
  EXPECT_EQ(GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"), 3);
  EXPECT_EQ(GetInboxMessageCountFromHost(u"localhost", u"one", u"o-pass"), 1);
  EXPECT_EQ(GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"), 3);
}

// --- Through a recording proxy ----------------------------------------------------------------

// The client talks TLS to the proxy on 127.0.0.1:993, which relays to Dovecot's plain listener
// and records both sides. Dovecot's own TLS listener moves aside to port 1993.
class InboxCountWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.port = 1993;
    options.imapPort = 1143;
    options.users = {{"alice", "secret"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->AddMessages("alice", 3);
    server_->TrustCaForProcess();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    proxy_ = std::make_unique<TlsRecordingProxy>(TlsRecordingProxy::Options{
        .certFile = server_->Dir() + "/server.pem",
        .keyFile = server_->Dir() + "/server.key",
        .upstreamPort = server_->ImapPort(),
    });
    proxy_->Start();
  }
  void TearDown() override { proxy_.reset(); }

  // Answers the SELECT here with reply instead of passing it on (the tag is the command's).
  void AnswerSelect(std::string reply, bool withTag) {
    proxy_->SetHook([reply, withTag](const std::string& line) {
      TlsRecordingProxy::Answer answer;
      if (line.find(" SELECT ") != std::string::npos) {
        answer.relay = false;
        answer.reply = (withTag ? line.substr(0, line.find(' ')) + " " : "") + reply;
      }
      return answer;
    });
  }

  static std::unique_ptr<DovecotFixture> server_;
  std::unique_ptr<TlsRecordingProxy> proxy_;
};

std::unique_ptr<DovecotFixture> InboxCountWire::server_;

const std::vector<std::string> kConversation = {
    "C1 LOGIN \"alice\" \"secret\"",
    // Dovecot puts its capabilities into a response code of the tagged OK, not into an
    // untagged CAPABILITY line, so the client has to ask.
    "C2 CAPABILITY",
    "C3 SELECT \"INBOX\"",
    "C4 LOGOUT",
};

TEST_F(InboxCountWire, SendsLoginCapabilitySelectLogout) {
  EXPECT_EQ(GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"), 3);
  ASSERT_EQ(proxy_->ClientLines().size(), 1u);
  EXPECT_EQ(proxy_->ClientLines()[0], kConversation);

  const std::vector<std::string> server = proxy_->ServerLines()[0];
  for (size_t i = 0; i < server.size() && server[i].rfind("C1 ", 0) != 0; ++i) {
    EXPECT_NE(server[i].rfind("* CAPABILITY", 0), 0u) << server[i];
  }
  EXPECT_EQ(server.back().rfind("C4 OK Logout completed", 0), 0u) << server.back();
}

TEST_F(InboxCountWire, EachCallHasItsOwnSessionAndTags) {
  EXPECT_EQ(GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"), 3);
  EXPECT_EQ(GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"), 3);
  EXPECT_EQ(proxy_->ClientLines(),
            (std::vector<std::vector<std::string>>{kConversation, kConversation}));
}

TEST_F(InboxCountWire, RefusedSelectGivesZeroAndStillLogsOut) {
  AnswerSelect("NO Mailbox is locked by another session\r\n", true);
  EXPECT_EQ(GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"), 0);
  EXPECT_EQ(proxy_->ClientLines().at(0), kConversation);
}

// A server that has said BYE is leaving: no LOGOUT follows, and its words are the error.
TEST_F(InboxCountWire, ByeDuringSelectEndsWithoutLogout) {
  AnswerSelect("* BYE Server shutting down\r\n", false);
  EXPECT_EQ(RaisedMessage<EIdDisconnectedProbablyIdledOut>(
                [] { GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"); }),
            "Server has gracefully disconnected you, possibly because the connection was idle "
            "for too long.");
  const std::vector<std::string> withoutLogout(kConversation.begin(), kConversation.end() - 1);
  EXPECT_EQ(proxy_->ClientLines().at(0), withoutLogout);
}

// The BYE's error is not replaced by a failure of a LOGOUT that is never sent.
TEST_F(InboxCountWire, ByeThenCloseKeepsTheByeError) {
  proxy_->SetHook([](const std::string& line) {
    TlsRecordingProxy::Answer answer;
    if (line.find(" SELECT ") != std::string::npos) {
      answer.relay = false;
      answer.reply = "* BYE Server shutting down\r\n";
      answer.close = true;
    }
    return answer;
  });
  EXPECT_EQ(RaisedMessage<EIdDisconnectedProbablyIdledOut>(
                [] { GetInboxMessageCountFromHost(u"localhost", u"alice", u"secret"); }),
            "Server has gracefully disconnected you, possibly because the connection was idle "
            "for too long.");
  const std::vector<std::string> withoutLogout(kConversation.begin(), kConversation.end() - 1);
  EXPECT_EQ(proxy_->ClientLines().at(0), withoutLogout);
}

}  // namespace
