// Signing in with bearer tokens (XOAUTH2, OAUTHBEARER) through the SASL list, over memory
// transcripts: the exact AUTHENTICATE lines, the refused-token conversation, the errors and what
// the connection does afterwards.
#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sasl/IdSASLOAuth.h"
#include "support/ImapTranscript.h"

namespace {

using Strings = std::vector<std::string>;

const std::string Greeting = "* OK ready\r\n";
const std::string Token = "ya29.token-1";

// The challenge a server sends, made here with OpenSSL directly.
std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "user=joe@example.com^Aauth=Bearer ya29.token-1^A^A"
const std::string XOAuth2Response =
    "dXNlcj1qb2VAZXhhbXBsZS5jb20BYXV0aD1CZWFyZXIgeWEyOS50b2tlbi0xAQE=";
// "n,a=joe@example.com,^Ahost=memory^Aport=993^Aauth=Bearer ya29.token-1^A^A"
const std::string OAuthBearerResponse =
    "bixhPWpvZUBleGFtcGxlLmNvbSwBaG9zdD1tZW1vcnkBcG9ydD05OTMBYXV0aD1CZWFyZXIgeWEyOS50b2tlbi0xAQE=";

struct Mechanism {
  const char* name;
  std::string response;        // initial response, base64
  std::string response2;       // the same with the token "ya29.token-2"
  std::string errorChallenge;  // what Dovecot sends for a refused token
  std::string errorAnswer;     // the client's answer to it
  std::string status;          // the challenge's "status"
};

const Mechanism Mechanisms[] = {
    {"XOAUTH2", XOAuth2Response, "dXNlcj1qb2VAZXhhbXBsZS5jb20BYXV0aD1CZWFyZXIgeWEyOS50b2tlbi0yAQE=",
     "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0=", "", "401"},
    {"OAUTHBEARER", OAuthBearerResponse,
     "bixhPWpvZUBleGFtcGxlLmNvbSwBaG9zdD1tZW1vcnkBcG9ydD05OTMBYXV0aD1CZWFyZXIgeWEyOS50b2tlbi0yAQE=",
     "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=", "AQ==", "invalid_token"},
};

void PrintTo(const Mechanism& m, std::ostream* os) {
  *os << m.name;
}

// A client with AuthType iatSASL and one bearer-token mechanism, over a transcript. The token
// source counts its calls.
class BearerSASL : public ::testing::TestWithParam<Mechanism> {
 protected:
  BearerSASL() : script(client) {
    if (std::string(GetParam().name) == "XOAUTH2") {
      mechanism = std::make_unique<TIdSASLXOAuth2>();
    } else {
      auto bearer = std::make_unique<TIdSASLOAuthBearer>();
      bearer->Port = 993;
      mechanism = std::move(bearer);
    }
    mechanism->Username = u"joe@example.com";
    mechanism->TokenSource = [this] {
      ++tokenCalls;
      return FromUtf8(token);
    };
    client.AuthType = iatSASL;
    client.SASLMechanisms().Add(mechanism.get());
  }
  // The server's capability list, asked for first.
  void Capabilities(const std::string& list) {
    script.Server(Greeting).Expect("C1 CAPABILITY",
                                   "* CAPABILITY IMAP4rev1 " + list + "\r\nC1 OK done\r\n");
  }
  std::string Command() const { return std::string("C2 AUTHENTICATE ") + GetParam().name; }
  std::string Offered() const { return std::string("AUTH=") + GetParam().name; }
  template <typename E>
  std::string OpenSessionError() {
    try {
      client.OpenSession(true);
    } catch (const E& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error of the expected class";
    return {};
  }
  void ExpectScriptDone() {
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
    EXPECT_TRUE(script.Done()) << "the client stopped before the end of the script";
  }
  void ExpectClosed() {
    EXPECT_FALSE(script.IO().Connected());
    EXPECT_EQ(client.SessionState, ssNonAuthenticated);
  }

  TIdIMAP4 client;
  ImapTranscript script;
  std::unique_ptr<TIdSASLOAuthBase> mechanism;
  std::string token = Token;
  int tokenCalls = 0;
};

TEST_P(BearerSASL, InitialResponseGoesWithTheCommandWhenTheServerOffersSaslIr) {
  Capabilities("SASL-IR AUTH=PLAIN " + Offered());
  script.Expect(Command() + " " + GetParam().response, "C2 OK [CAPABILITY IMAP4rev1] Logged in\r\n")
      .Expect("C3 CAPABILITY", "* CAPABILITY IMAP4rev1 IDLE\r\nC3 OK done\r\n");
  client.OpenSession(true);
  ExpectScriptDone();
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  EXPECT_EQ(tokenCalls, 1);
  EXPECT_EQ(Lines(client.Capabilities()), (Strings{"IMAP4rev1", "IDLE"}));
}

TEST_P(BearerSASL, InitialResponseFollowsAnEmptyContinuationWithoutSaslIr) {
  for (const std::string continuation : {"+ \r\n", "+\r\n"}) {
    SCOPED_TRACE(continuation);
    TIdIMAP4 c;
    ImapTranscript s(c);
    c.AuthType = iatSASL;
    c.SASLMechanisms().Add(mechanism.get());
    s.Server(Greeting)
        .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1 " + Offered() + "\r\nC1 OK done\r\n")
        .Expect(Command(), continuation)
        .Expect(GetParam().response, "C2 OK [CAPABILITY IMAP4rev1] Logged in\r\n")
        .Expect("C3 CAPABILITY", "* CAPABILITY IMAP4rev1 IDLE\r\nC3 OK done\r\n");
    c.OpenSession(true);
    EXPECT_TRUE(s.Mismatches().empty()) << s.Mismatches()[0];
    EXPECT_TRUE(s.Done());
    EXPECT_EQ(c.SessionState, ssAuthenticated);
    EXPECT_EQ(Lines(c.Capabilities()), (Strings{"IMAP4rev1", "IDLE"}));
  }
}

TEST_P(BearerSASL, RefusedTokenIsAnsweredThenTheTaggedRefusalRaisedAndLogoutFollows) {
  for (bool saslIr : {true, false}) {
    SCOPED_TRACE(saslIr ? "with SASL-IR" : "without SASL-IR");
    TIdIMAP4 c;
    ImapTranscript s(c);
    c.AuthType = iatSASL;
    c.SASLMechanisms().Add(mechanism.get());
    s.Server(Greeting).Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1 " +
                                                   std::string(saslIr ? "SASL-IR " : "") +
                                                   Offered() + "\r\nC1 OK done\r\n");
    const std::string challenge = "+ " + GetParam().errorChallenge + "\r\n";
    if (saslIr) {
      s.Expect(Command() + " " + GetParam().response, challenge);
    } else {
      s.Expect(Command(), "+ \r\n").Expect(GetParam().response, challenge);
    }
    s.Expect(GetParam().errorAnswer, "C2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
        .Expect("C3 LOGOUT", "* BYE Logging out\r\nC3 OK Logout completed.\r\n");
    std::string error;
    try {
      c.OpenSession(true);
      ADD_FAILURE() << "no error";
    } catch (const EIdReplyIMAP4Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "[AUTHENTICATIONFAILED] Authentication failed.\r\nToken refused, status: " +
                         GetParam().status + "\r\n");
    EXPECT_EQ(error.find(Token), std::string::npos);
    EXPECT_TRUE(s.Mismatches().empty()) << s.Mismatches()[0];
    EXPECT_TRUE(s.Done()) << "the LOGOUT found the connection in step";
    EXPECT_FALSE(s.IO().Connected());
    EXPECT_EQ(c.SessionState, ssNonAuthenticated);
  }
}

TEST_P(BearerSASL, ImmediateRefusalRaisesTheServersTextAlone) {
  Capabilities("SASL-IR " + Offered());
  script
      .Expect(Command() + " " + GetParam().response,
              "C2 NO [UNAVAILABLE] Temporary authentication failure.\r\n")
      .Expect("C3 LOGOUT", "* BYE Logging out\r\nC3 OK Logout completed.\r\n");
  EXPECT_EQ(OpenSessionError<EIdReplyIMAP4Error>(),
            "[UNAVAILABLE] Temporary authentication failure.\r\n");
  ExpectScriptDone();
  ExpectClosed();
}

TEST_P(BearerSASL, ContinuationThatNeverEndsEndsInTheReadTimeout) {
  struct Row {
    const char* what;
    std::string challenge;  // the server's answer to the initial response
    std::string answer;     // to the client's answer to that: "" leaves it waiting
  } rows[] = {
      {"a continuation line cut short", "+ eyJzdGF0dXMiOi", ""},
      {"no tagged refusal after the answer", "+ " + GetParam().errorChallenge + "\r\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TIdIMAP4 c;
    ImapTranscript s(c);
    s.IO().CloseWhenInputEnds = false;  // no more input is a read that times out
    c.AuthType = iatSASL;
    c.SASLMechanisms().Add(mechanism.get());
    s.Server(Greeting)
        .Expect("C1 CAPABILITY", "* CAPABILITY SASL-IR " + Offered() + "\r\nC1 OK done\r\n")
        .Expect(Command() + " " + GetParam().response, row.challenge)
        .Expect(GetParam().errorAnswer, row.answer);
    try {
      c.OpenSession(true);
      ADD_FAILURE() << "no error";
    } catch (const EIdReadTimeout& e) {
      EXPECT_STREQ(e.what(), "Read timed out.");
    }
    const Strings sent = s.Sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], Command() + " " + GetParam().response);
    EXPECT_FALSE(s.IO().Connected());
  }
}

TEST_P(BearerSASL, ServerOfferingNeitherMechanismGetsNoToken) {
  TIdSASLXOAuth2 xoauth2;
  TIdSASLOAuthBearer bearer;
  for (TIdSASLOAuthBase* m :
       {static_cast<TIdSASLOAuthBase*>(&xoauth2), static_cast<TIdSASLOAuthBase*>(&bearer)}) {
    m->Username = u"joe";
    m->TokenSource = [this] {
      ++tokenCalls;
      return FromUtf8(token);
    };
    client.SASLMechanisms().Add(m);
  }
  Capabilities("SASL-IR AUTH=PLAIN AUTH=LOGIN");
  script.Expect("C2 LOGOUT", "* BYE Logging out\r\nC2 OK Logout completed.\r\n");
  EXPECT_EQ(OpenSessionError<EIdSASLNotSupported>(),
            "Doesn't support AUTH or the specified SASL handlers!!");
  ExpectScriptDone();
  ExpectClosed();
  EXPECT_EQ(tokenCalls, 0);
}

TEST_P(BearerSASL, MechanismWithoutUserOrTokenSourceIsNotReady) {
  for (bool noUser : {true, false}) {
    SCOPED_TRACE(noUser ? "no user name" : "no token source");
    TIdIMAP4 c;
    ImapTranscript s(c);
    c.AuthType = iatSASL;
    c.SASLMechanisms().Add(mechanism.get());
    if (noUser) {
      mechanism->Username.clear();
    } else {
      mechanism->Username = u"joe";
      mechanism->TokenSource = nullptr;
    }
    s.Server(Greeting)
        .Expect("C1 CAPABILITY", "* CAPABILITY SASL-IR " + Offered() + "\r\nC1 OK done\r\n")
        .Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
    try {
      c.OpenSession(true);
      ADD_FAILURE() << "no error";
    } catch (const EIdSASLNotReady& e) {
      EXPECT_STREQ(e.what(), "The specified SASL handlers are not ready!!");
    }
    EXPECT_TRUE(s.Done());
    EXPECT_TRUE(s.Mismatches().empty()) << s.Mismatches()[0];
  }
}

TEST_P(BearerSASL, UnsendableTokenOrUserIsRefusedBeforeAnythingIsSent) {
  struct Row {
    std::string token;
    String user;
    std::string error;
  } rows[] = {
      {"", u"joe", "The token source gave no access token."},
      {"ya29.a\x01"
       "auth=Bearer x",
       u"joe", "The access token holds a character that a bearer token cannot hold."},
      {"ya29.a b", u"joe", "The access token holds a character that a bearer token cannot hold."},
      {"ya29.\xC3\xA9t\xC3\xA9", u"joe",
       "The access token holds a character that a bearer token cannot hold."},
      {Token,
       u"joe\x01"
       u"auth=Bearer x",
       "The user name holds a control character."},
      {Token, u"joe\r\nC9 DELETE INBOX", "The user name holds a control character."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    TIdIMAP4 c;
    ImapTranscript s(c);
    c.AuthType = iatSASL;
    c.SASLMechanisms().Add(mechanism.get());
    token = row.token;
    mechanism->Username = row.user;
    s.Server(Greeting)
        .Expect("C1 CAPABILITY", "* CAPABILITY SASL-IR " + Offered() + "\r\nC1 OK done\r\n")
        .Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
    try {
      c.OpenSession(true);
      ADD_FAILURE() << "no error";
    } catch (const EIdSASLException& e) {
      EXPECT_EQ(e.what(), row.error);
    }
    EXPECT_EQ(s.Sent(), (Strings{"C1 CAPABILITY", "C2 LOGOUT"}));
  }
}

TEST_P(BearerSASL, TokenSourceThatRaisesStopsTheLoginBeforeAnythingIsSent) {
  mechanism->TokenSource = []() -> String { throw EIdException(u"token helper failed"); };
  Capabilities(Offered());
  script.Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
  EXPECT_EQ(OpenSessionError<EIdException>(), "token helper failed");
  EXPECT_EQ(script.Sent(), (Strings{"C1 CAPABILITY", "C2 LOGOUT"}));
}

TEST_P(BearerSASL, EachLoginAsksForAFreshTokenAndSecretsAreTheLastSent) {
  EXPECT_TRUE(mechanism->Secrets().empty()) << "nothing sent yet";
  struct Row {
    std::string token;
    std::string response;
  } rows[] = {{"ya29.token-1", GetParam().response}, {"ya29.token-2", GetParam().response2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token);
    TIdIMAP4 c;
    ImapTranscript s(c);
    c.AuthType = iatSASL;
    c.SASLMechanisms().Add(mechanism.get());
    token = row.token;
    s.Server(Greeting)
        .Expect("C1 CAPABILITY", "* CAPABILITY SASL-IR " + Offered() + "\r\nC1 OK done\r\n")
        .Expect(Command() + " " + row.response, "C2 OK [CAPABILITY IMAP4rev1] in\r\n")
        .Expect("C3 CAPABILITY", "* CAPABILITY IMAP4rev1 IDLE\r\nC3 OK done\r\n");
    c.OpenSession(true);
    EXPECT_TRUE(s.Mismatches().empty()) << s.Mismatches()[0];
    EXPECT_EQ(mechanism->Secrets(),
              (std::vector<String>{FromUtf8(row.token), FromUtf8(row.response)}));
  }
  EXPECT_EQ(tokenCalls, 2);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, BearerSASL, ::testing::ValuesIn(Mechanisms),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The error challenge's status -------------------------------------------------------------

class ErrorChallenge : public ::testing::Test {
 protected:
  // The error that a refusal after this challenge raises.
  std::string ErrorAfter(const std::string& challengeText) {
    TIdIMAP4 c;
    ImapTranscript s(c);
    TIdSASLOAuthBearer bearer;
    bearer.Username = u"joe@example.com";
    bearer.Port = 993;
    bearer.TokenSource = [] { return FromUtf8(Token); };
    c.AuthType = iatSASL;
    c.SASLMechanisms().Add(&bearer);
    s.Server(Greeting)
        .Expect("C1 CAPABILITY", "* CAPABILITY SASL-IR AUTH=OAUTHBEARER\r\nC1 OK done\r\n")
        .Expect("C2 AUTHENTICATE OAUTHBEARER " + OAuthBearerResponse, "+ " + challengeText + "\r\n")
        .Expect("AQ==", "C2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
        .Expect("C3 LOGOUT", "* BYE\r\nC3 OK done\r\n");
    try {
      c.OpenSession(true);
    } catch (const EIdReplyIMAP4Error& e) {
      EXPECT_TRUE(s.Done());
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }
};

TEST_F(ErrorChallenge, StatusIsShownOnlyWhenItCanBeReadAndShown) {
  const std::string refused = "[AUTHENTICATIONFAILED] Authentication failed.\r\n";
  struct Row {
    std::string json;  // base64-encoded before it is sent, unless raw
    std::string detail;
    bool raw = false;
  } rows[] = {
      {R"({"status":"invalid_token"})", "Token refused, status: invalid_token\r\n"},
      {R"({"status":401})", "Token refused, status: 401\r\n"},
      {R"({"schemes":"Bearer", "status" : "400" , "scope":"https://mail.google.com/"})",
       "Token refused, status: 400\r\n"},
      {R"({"x":{"status":"no"},"l":[1,{"a":"]"}],"status":"yes"})",
       "Token refused, status: yes\r\n"},
      {R"({"status":"in\"valid"})", "Token refused, status: in\"valid\r\n"},
      {R"({"scope":"mail"})", ""},
      {R"({"status":""})", ""},
      {R"({"status":"ya29.token-1"})", ""},  // the token is never shown
      {R"({"status":"a\u0001b"})", ""},
      {"{\"status\":\"tab\there\"}", ""},
      {"{\"status\":\"" + std::string(65, 'x') + "\"}", ""},
      {R"({"status":"unterminated)", ""},
      {"not json", ""},
      {"", ""},
      {"!!not base64!!", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(ErrorAfter(row.raw ? row.json : Base64(row.json)), refused + row.detail);
  }
}

// --- Several mechanisms in the list ---------------------------------------------------------

TEST(SASLList, FirstListedMechanismTheServerOffersIsUsed) {
  TIdIMAP4 client;
  ImapTranscript script(client);
  TIdSASLOAuthBearer bearer;
  TIdSASLXOAuth2 xoauth2;
  for (TIdSASLOAuthBase* m :
       {static_cast<TIdSASLOAuthBase*>(&bearer), static_cast<TIdSASLOAuthBase*>(&xoauth2)}) {
    m->Username = u"joe@example.com";
    m->TokenSource = [] { return FromUtf8(Token); };
    client.SASLMechanisms().Add(m);
  }
  client.AuthType = iatSASL;
  script.Server(Greeting)
      .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2\r\nC1 OK done\r\n")
      .Expect("C2 AUTHENTICATE XOAUTH2 " + XOAuth2Response,
              "C2 OK [CAPABILITY IMAP4rev1] Logged in\r\n")
      .Expect("C3 CAPABILITY", "* CAPABILITY IMAP4rev1 IDLE\r\nC3 OK done\r\n");
  client.OpenSession(true);
  EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  EXPECT_TRUE(bearer.Secrets().empty()) << "the unused mechanism sent nothing";
}

TEST(SASLList, OAuthBearerEscapesTheUserAndLeavesOutAnUnknownPort) {
  TIdIMAP4 client;
  ImapTranscript script(client);
  TIdSASLOAuthBearer bearer;
  bearer.Username = u"a,b=c";
  bearer.TokenSource = [] { return FromUtf8(Token); };
  client.SASLMechanisms().Add(&bearer);
  client.AuthType = iatSASL;
  // "n,a=a=2Cb=3Dc,^Ahost=memory^Aauth=Bearer ya29.token-1^A^A"
  script.Server(Greeting)
      .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER\r\nC1 OK done\r\n")
      .Expect(
          "C2 AUTHENTICATE OAUTHBEARER "
          "bixhPWE9MkNiPTNEYywBaG9zdD1tZW1vcnkBYXV0aD1CZWFyZXIgeWEyOS50b2tlbi0xAQE=",
          "C2 OK [CAPABILITY IMAP4rev1] Logged in\r\n")
      .Expect("C3 CAPABILITY", "* CAPABILITY IMAP4rev1 IDLE\r\nC3 OK done\r\n");
  client.OpenSession(true);
  EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
  EXPECT_EQ(client.SessionState, ssAuthenticated);
}

TEST(SASLList, PlainSecretsAreThePasswordAndItsResponse) {
  TIdSASLPlain plain;
  plain.Username = u"joe";
  EXPECT_TRUE(plain.Secrets().empty()) << "an empty password masks nothing";
  plain.Password = u"secret";
  // "^@joe^@secret"
  EXPECT_EQ(plain.Secrets(), (std::vector<String>{u"secret", u"AGpvZQBzZWNyZXQ="}));

  TIdIMAP4 client;
  ImapTranscript script(client);
  client.SASLMechanisms().Add(&plain);
  client.AuthType = iatSASL;
  script.Server(Greeting)
      .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nC1 OK done\r\n")
      .Expect("C2 AUTHENTICATE PLAIN", "+ \r\n")
      .Expect("AGpvZQBzZWNyZXQ=", "C2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
      .Expect("C3 LOGOUT", "* BYE\r\nC3 OK done\r\n");
  try {
    client.OpenSession(true);
    ADD_FAILURE() << "no error";
  } catch (const EIdReplyIMAP4Error& e) {
    EXPECT_STREQ(e.what(), "[AUTHENTICATIONFAILED] Authentication failed.\r\n");
  }
  EXPECT_TRUE(script.Done());
}

}  // namespace
