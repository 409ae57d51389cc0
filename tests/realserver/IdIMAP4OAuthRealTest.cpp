// Bearer-token sign-in (XOAUTH2, OAUTHBEARER) against the private Dovecot in its OAuth 2.0 mode:
// its oauth2 passdb asks the fixture's introspection endpoint about every token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "platform/sasl/IdSASLOAuth.h"
#include "platform/tls/IdSSLOpenSSL.h"
#include "support/DovecotFixture.h"
#include "support/Raised.h"
#include "support/TlsRecordingProxy.h"

using namespace idimap;

namespace {

using idtest::DovecotFixture;
using Strings = std::vector<std::string>;

// Signs in to a private Dovecot with bearer tokens, using both mechanisms in turn, and checks the
// outcome, the error text and the lines sent. SetUpTestSuite starts one server with its users and
// tokens for the suite. SetUp then builds the mechanism before the client that refers to it, and a
// test names its user and token through SignInAs before it calls OpenSession. OAuthWire runs the
// same setup with port_ changed first, so that the client talks to a recording proxy in front of
// Dovecot's plain listener.
constexpr int TlsPort = 11993;
constexpr int PlainPort = 11143;  // the proxy's upstream
constexpr int ProxyPort = 11994;

struct MechanismCase {
  // Serves as the SASL name in the AUTHENTICATE command and as the suffix of the test's name,
  // where GoogleTest accepts letters, digits and underscores but no hyphen.
  const char* name;
  const char* status;  // the "status" of Dovecot's error challenge
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const MechanismCase& m, std::ostream* os) {
  *os << m.name;
}

const MechanismCase MechanismCases[] = {{"XOAUTH2", "401"}, {"OAUTHBEARER", "invalid_token"}};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string rather than an error, so a search in the
  // result then finds nothing.
  text << in.rdbuf();
  return text.str();
}

class OAuthReal : public ::testing::TestWithParam<MechanismCase> {
 protected:
  static void SetUpTestSuite() {
    // server_ stays null here, so the macro at the top of SetUp has to end the test before
    // anything uses the server.
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.port = TlsPort;
    options.imapPort = PlainPort;
    options.users = {{"alice", "secret"}, {"bob", "bob-pass"}};
    // A row holds the token, the user it was issued to and its state. The token
    // "ya29.never-issued" used below is left out on purpose: it stands for one the endpoint does
    // not know.
    options.oauth2Tokens = {{"ya29.alice-valid", "alice", "active"},
                            {"ya29.alice-revoked", "alice", "revoked"},
                            {"ya29.bob-valid", "bob", "active"},
                            {"ya29.alice-unavailable", "alice", "unavailable"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    // The two inboxes differ in size, so a session that landed in the wrong user's mailbox would
    // show in the count.
    server_->AddMessages("alice", 3);
    server_->AddMessages("bob", 5);
    server_->TrustCaForProcess();
  }
  // OAuthWire inherits both suite functions and this static pointer. Resetting it here destroys
  // the first suite's server before the next suite starts another on the same ports.
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    if (std::string(GetParam().name) == "XOAUTH2") {
      mechanism_ = std::make_unique<TIdSASLXOAuth2>();
    } else {
      auto bearer = std::make_unique<TIdSASLOAuthBearer>();
      // OAUTHBEARER puts the port into its initial response, so port_ must have its final value by
      // now: 11994 through the proxy, 11993 otherwise.
      bearer->Port = static_cast<uint16_t>(port_);
      mechanism_ = std::move(bearer);
    }
    NewClient();
  }

  // A fresh client for each login: a closed client keeps its (emptied) capability list known.
  void NewClient() {
    // The client and its TLS handler share one heap object, so the address handed to SetIOHandler
    // stays good for as long as the client exists.
    session_ = std::make_unique<Session>();
    TIdIMAP4& client = session_->client;
    client.SetIOHandler(&session_->tls);
    client.SetHost(u"localhost");
    client.SetPort(static_cast<uint16_t>(port_));
    client.SetUseTLS(utUseImplicitTLS);
    client.AuthType = iatSASL;
    // The list gets a plain pointer while mechanism_ keeps ownership, which lets one mechanism
    // serve several clients in a row.
    client.SASLMechanisms().Add(mechanism_.get());
  }
  TIdIMAP4& Client() { return session_->client; }

  void SignInAs(const String& user, const std::string& token) {
    mechanism_->Username = user;
    // The token is captured by value because the callback runs later, during OpenSession, when the
    // parameter may be gone.
    mechanism_->TokenSource = [token] { return FromUtf8(token); };
  }
  // The refusal OpenSession raises; a text no expectation matches when it raises none.
  std::string LoginError() {
    return RaisedMessage<EIdReplyIMAP4Error>([&] { Client().OpenSession(true); });
  }
  std::string Refused() const {
    return std::string("[AUTHENTICATIONFAILED] Authentication failed.\r\nToken refused, status: ") +
           GetParam().status + "\r\n";
  }

  struct Session {
    TIdIMAP4 client;
    TIdSSLIOHandlerSocketOpenSSL tls;  // destroyed first: it detaches itself from the client
  };

  static std::unique_ptr<DovecotFixture> server_;
  int port_ = TlsPort;
  // Declared before session_, so it is destroyed after the client whose list points to it.
  std::unique_ptr<TIdSASLOAuthBase> mechanism_;
  std::unique_ptr<Session> session_;
};

std::unique_ptr<DovecotFixture> OAuthReal::server_;

TEST_P(OAuthReal, ValidTokenLogsInAndTheCountIsRight) {
  struct Row {
    String user;
    std::string token;
    int32_t count;
  } rows[] = {{u"alice", "ya29.alice-valid", 3}, {u"bob", "ya29.bob-valid", 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token);
    NewClient();
    SignInAs(row.user, row.token);
    ASSERT_TRUE(Client().OpenSession(true));
    EXPECT_EQ(Client().SessionState, ssAuthenticated);
    ASSERT_TRUE(Client().OpenMailbox(u"INBOX"));
    EXPECT_EQ(Client().Mailbox().TotalMessageCount, row.count);
    Client().CloseSession(true);
    // Dovecot asked the endpoint about this very token.
    EXPECT_NE(ReadFile(server_->OAuth2LogFile()).find("POST /introspect " + row.token + " -> 200"),
              std::string::npos);
  }
}

TEST_P(OAuthReal, RefusedTokenRaisesTheServersTextAndStatus) {
  struct Row {
    const char* what;
    std::string token;
  } rows[] = {{"revoked", "ya29.alice-revoked"},
              {"issued for another user", "ya29.bob-valid"},
              {"unknown to the provider", "ya29.never-issued"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NewClient();
    SignInAs(u"alice", row.token);
    const std::string error = LoginError();
    EXPECT_EQ(error, Refused());
    // The token is a credential and must not turn up in an error text that may be logged or shown.
    EXPECT_EQ(error.find(row.token), std::string::npos);
    EXPECT_FALSE(Client().Connected());
    EXPECT_EQ(Client().SessionState, ssNonAuthenticated);
  }
}

TEST_P(OAuthReal, UnavailableTokenCheckGivesItsTextAlone) {
  SignInAs(u"alice", "ya29.alice-unavailable");
  const std::string error = LoginError();
  // Dovecot adds its host name and the time in brackets.
  EXPECT_EQ(error.rfind("[UNAVAILABLE] Temporary authentication failure. [", 0), 0u) << error;
  // The first line feed is also the last character, so no "Token refused" line follows. Without
  // any line feed, find would give npos and the comparison would fail.
  EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line, no status: " << error;
  EXPECT_FALSE(Client().Connected());
}

// Through the recording proxy: the lines on the wire, in both directions.
class OAuthWire : public OAuthReal {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which copies port_ into the client and into the OAUTHBEARER
    // mechanism.
    port_ = ProxyPort;
    OAuthReal::SetUp();
    // A skip or failure inside the base SetUp merely returns from that function; going on would
    // dereference a null server_.
    if (IsSkipped() || HasFailure()) return;
    proxy_ = std::make_unique<TlsRecordingProxy>(TlsRecordingProxy::Options{
        .port = ProxyPort,
        .certFile = server_->Dir() + "/server.pem",
        .keyFile = server_->Dir() + "/server.key",
        .upstreamPort = server_->ImapPort(),
    });
    proxy_->Start();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no proxy to ask.
    if (proxy_ && std::getenv("ID_PRINT_WIRE") != nullptr) {
      // For the notes: ID_PRINT_WIRE=1 prints each exchange as Dovecot answered it.
      const auto client = proxy_->ClientLines();
      const auto server = proxy_->ServerLines();
      for (size_t i = 0; i < client.size(); ++i) {
        std::cout << "--- " << GetParam().name << ", connection " << i + 1 << '\n';
        for (const std::string& line : client[i]) std::cout << "C: " << line << '\n';
        for (const std::string& line : server[i]) std::cout << "S: " << line << '\n';
      }
    }
    proxy_.reset();
  }
  // The base64 initial response for alice with the token, as the mechanism must send it.
  std::string InitialResponse(const std::string& token) const {
    // The responses are fixed text, so the check does not lean on the encoder it tests. Any token
    // other than "ya29.alice-valid" gets the response for the revoked one, and a change of host or
    // ProxyPort needs new OAUTHBEARER strings.
    if (std::string(GetParam().name) == "XOAUTH2") {
      // "user=alice^Aauth=Bearer TOKEN^A^A"
      return token == "ya29.alice-valid"
                 ? "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB5YTI5LmFsaWNlLXZhbGlkAQE="
                 : "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB5YTI5LmFsaWNlLXJldm9rZWQBAQ==";
    }
    // "n,a=alice,^Ahost=localhost^Aport=11994^Aauth=Bearer TOKEN^A^A"
    return token == "ya29.alice-valid" ? "bixhPWFsaWNlLAFob3N0PWxvY2FsaG9zdAFwb3J0PTExOTk0AWF1dGg9Q"
                                         "mVhcmVyIHlhMjkuYWxpY2UtdmFsaWQBAQ=="
                                       : "bixhPWFsaWNlLAFob3N0PWxvY2FsaG9zdAFwb3J0PTExOTk0AWF1dGg9Q"
                                         "mVhcmVyIHlhMjkuYWxpY2UtcmV2b2tlZAEB";
  }

  std::unique_ptr<TlsRecordingProxy> proxy_;
};

TEST_P(OAuthWire, ValidTokenGoesWithTheCommand) {
  SignInAs(u"alice", "ya29.alice-valid");
  ASSERT_TRUE(Client().OpenSession(true));
  ASSERT_TRUE(Client().OpenMailbox(u"INBOX"));
  EXPECT_EQ(Client().Mailbox().TotalMessageCount, 3);
  Client().CloseSession(true);
  const Strings sent = proxy_->ClientLines().at(0);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "C1 CAPABILITY");
  EXPECT_EQ(sent[1], std::string("C2 AUTHENTICATE ") + GetParam().name + " " +
                         InitialResponse("ya29.alice-valid"));
  // The tag's number depends on how many commands went before, so the comparison starts at the
  // first space: "C5 LOGOUT" would give " LOGOUT".
  EXPECT_EQ(sent.back().substr(sent.back().find(' ')), " LOGOUT");
  const Strings answered = proxy_->ServerLines().at(0);
  bool loggedIn = false;
  for (const std::string& line : answered) loggedIn |= line.rfind("C2 OK ", 0) == 0;
  EXPECT_TRUE(loggedIn);
}

TEST_P(OAuthWire, RefusedTokenConversation) {
  SignInAs(u"alice", "ya29.alice-revoked");
  EXPECT_EQ(LoginError(), Refused());
  const std::string name = GetParam().name;
  // After the error challenge the client owes the server one more line before the tagged NO
  // arrives: an empty one for XOAUTH2, the base64 of a single ^A for OAUTHBEARER.
  const std::string answer = name == "XOAUTH2" ? "" : "AQ==";
  EXPECT_EQ(proxy_->ClientLines().at(0),
            (Strings{"C1 CAPABILITY",
                     "C2 AUTHENTICATE " + name + " " + InitialResponse("ya29.alice-revoked"),
                     answer, "C3 LOGOUT"}));
  const Strings answered = proxy_->ServerLines().at(0);
  // {"status":"401","schemes":"bearer","scope":"mail"} and {"status":"invalid_token"}
  const std::string challenge =
      name == "XOAUTH2" ? "+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0="
                        : "+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=";
  // The greeting and capability lines come first and are not compared. Taking at most the size
  // keeps the iterator inside the vector, and a shorter answer then fails the next assertion.
  const Strings tail(answered.end() - std::min<size_t>(answered.size(), 4), answered.end());
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail[0], challenge);
  EXPECT_EQ(tail[1], "C2 NO [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(tail[2], "* BYE Logging out");
  EXPECT_EQ(tail[3].rfind("C3 OK Logout completed", 0), 0u) << tail[3];
}

// Yields names such as Mechanisms/OAuthReal.ValidTokenLogsInAndTheCountIsRight/XOAUTH2. The tests
// of OAuthReal are not repeated for OAuthWire, although it derives from it.
INSTANTIATE_TEST_SUITE_P(Mechanisms, OAuthReal, ::testing::ValuesIn(MechanismCases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Mechanisms, OAuthWire, ::testing::ValuesIn(MechanismCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
