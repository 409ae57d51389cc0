// Signing in with bearer tokens (XOAUTH2, OAUTHBEARER) through the SASL list, over memory
// transcripts: the exact AUTHENTICATE lines, the refused-token conversation, the errors and what
// the connection does afterwards.
#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/mime/IdCoders.h"
#include "platform/sasl/IdSASLOAuth.h"
#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

using Strings = std::vector<std::string>;

// Every script starts with this line, which the server sends before the client has written
// anything.
const std::string Greeting = "* OK ready\r\n";
// The response constants below hold this token in encoded form, so a change here means encoding
// them all again.
const std::string Token = "ya29.token-1";

// The challenge a server sends (the coder is checked on its own in the message model's tests).
std::string Base64(const std::string& bytes) {
  return EncodeBase64(bytes);
}

// "user=joe@example.com^Aauth=Bearer ya29.token-1^A^A"
const std::string XOAuth2Response =
    "dXNlcj1qb2VAZXhhbXBsZS5jb20BYXV0aD1CZWFyZXIgeWEyOS50b2tlbi0xAQE=";
// "n,a=joe@example.com,^Ahost=memory^Aport=993^Aauth=Bearer ya29.token-1^A^A"
const std::string OAuthBearerResponse =
    "bixhPWpvZUBleGFtcGxlLmNvbSwBaG9zdD1tZW1vcnkBcG9ydD05OTMBYXV0aD1CZWFyZXIgeWEyOS50b2tlbi0xAQE=";

// One row per mechanism, with everything the BearerSASL tests need to script a server for it. The
// fields depend on each other: status must be the value carried inside errorChallenge, because the
// tests build the expected error message from it.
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

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Mechanism. Without it, a failing test would print the parameter as raw bytes.
void PrintTo(const Mechanism& m, std::ostream* os) {
  *os << m.name;
}

// One client signing in with SASL over a fresh transcript, whose server answers the first
// command (CAPABILITY) with the given list.
class Conversation {
 public:
  // The mechanisms are raw pointers to objects the tests own. The tests create them before the
  // Conversation, so they outlive the client that lists them.
  Conversation(const std::vector<TIdSASL*>& mechanisms, const std::string& capabilities)
      : script(client) {
    client.AuthType = iatSASL;
    for (TIdSASL* m : mechanisms) client.SASLMechanisms().Add(m);
    // The capability request uses up tag C1, so whatever a test adds to the script starts at C2.
    script.Server(Greeting).Expect("C1 CAPABILITY",
                                   "* CAPABILITY " + capabilities + "\r\nC1 OK done\r\n");
  }
  // The message of the E that OpenSession raises; a text no expectation matches when it raises
  // none.
  template <typename E>
  std::string Error() {
    // OpenSession runs the whole exchange, including the LOGOUT after a failure, so a test must
    // have queued all its expectations before calling this.
    return RaisedMessage<E>([&] { client.OpenSession(true); });
  }
  // The message after << is evaluated only when the check fails, so Mismatches()[0] is not read
  // from an empty list.
  void ExpectDone() {
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
    EXPECT_TRUE(script.Done()) << "the client stopped before the end of the script";
  }
  // For use after a failed login: the connection must be down and the client back in its
  // signed-out state, not merely have raised an error.
  void ExpectClosed() {
    EXPECT_FALSE(script.IO().Connected());
    EXPECT_EQ(client.SessionState, ssNonAuthenticated);
  }

  // Declared before script because members are built in declaration order and script's constructor
  // takes the client. Destruction runs the other way, so the script goes first.
  TIdIMAP4 client;
  ImapTranscript script;
};

// The capability list inside this tagged OK does not count as an answer to CAPABILITY: tests that
// reply with it still expect C3 CAPABILITY. Compare the SASLAnswer tests, where an untagged
// CAPABILITY line makes that request unnecessary.
const std::string LoggedIn = "C2 OK [CAPABILITY IMAP4rev1] Logged in\r\n";
// Differs from the first list the server gives (no SASL-IR, no AUTH= words), so a test can tell
// that the list was replaced after signing in.
const std::string Capability3 = "* CAPABILITY IMAP4rev1 IDLE\r\nC3 OK done\r\n";
// For logins that fail before AUTHENTICATE is sent: C2 is still free, so LOGOUT takes it.
const std::string Logout2 = "* BYE Logging out\r\nC2 OK Logout completed.\r\n";
// For logins refused after AUTHENTICATE has used C2.
const std::string Logout3 = "* BYE Logging out\r\nC3 OK Logout completed.\r\n";

// One bearer-token mechanism, either kind; its token source counts its calls.
class BearerSASL : public ::testing::TestWithParam<Mechanism> {
 protected:
  BearerSASL() {
    // Port is set through the concrete TIdSASLOAuthBearer pointer before that is moved into the
    // base-class member. The XOAUTH2 text has no port field, so that branch sets none.
    if (std::string(GetParam().name) == "XOAUTH2") {
      mechanism = std::make_unique<TIdSASLXOAuth2>();
    } else {
      auto bearer = std::make_unique<TIdSASLOAuthBearer>();
      bearer->Port = 993;
      mechanism = std::move(bearer);
    }
    mechanism->Username = u"joe@example.com";
    // The lambda captures the fixture and reads token when it is called, so a test can change
    // token after construction and the next login picks it up.
    mechanism->TokenSource = [this] {
      ++tokenCalls;
      return FromUtf8(token);
    };
  }
  // A conversation with the mechanism; the server offers it, after the words in front.
  std::unique_ptr<Conversation> Talk(const std::string& front = "SASL-IR") {
    // With the default front and XOAUTH2 the list is "IMAP4rev1 SASL-IR AUTH=XOAUTH2". Passing
    // "IDLE" drops SASL-IR, which makes the client hold back its response. Each call makes a new
    // client whose tags start again at C1, while the mechanism is shared between calls.
    return std::make_unique<Conversation>(std::vector<TIdSASL*>{mechanism.get()},
                                          "IMAP4rev1 " + front + " AUTH=" + GetParam().name);
  }
  std::string Command() const { return std::string("C2 AUTHENTICATE ") + GetParam().name; }
  std::string CommandWithResponse() const { return Command() + " " + GetParam().response; }

  std::unique_ptr<TIdSASLOAuthBase> mechanism;
  std::string token = Token;
  int tokenCalls = 0;
};

TEST_P(BearerSASL, InitialResponseGoesWithTheCommandWhenTheServerOffersSaslIr) {
  // AUTH=PLAIN is offered first but is not in the client's list, so it must not affect the choice.
  auto talk = Talk("SASL-IR AUTH=PLAIN");
  talk->script.Expect(CommandWithResponse(), LoggedIn).Expect("C3 CAPABILITY", Capability3);
  talk->client.OpenSession(true);
  talk->ExpectDone();
  EXPECT_EQ(talk->client.SessionState, ssAuthenticated);
  // One login takes one token; a second call would mean the response was built twice.
  EXPECT_EQ(tokenCalls, 1);
  EXPECT_EQ(Lines(talk->client.Capabilities()), (Strings{"IMAP4rev1", "IDLE"}));
}

TEST_P(BearerSASL, InitialResponseFollowsAnEmptyContinuationWithoutSaslIr) {
  // Servers may send the empty continuation with or without the space after the plus sign, and
  // both must release the response, which then goes on a line of its own without a tag.
  for (const std::string continuation : {"+ \r\n", "+\r\n"}) {
    SCOPED_TRACE(continuation);
    auto talk = Talk("IDLE");
    talk->script.Expect(Command(), continuation)
        .Expect(GetParam().response, LoggedIn)
        .Expect("C3 CAPABILITY", Capability3);
    talk->client.OpenSession(true);
    talk->ExpectDone();
    EXPECT_EQ(talk->client.SessionState, ssAuthenticated);
  }
}

TEST_P(BearerSASL, RefusedTokenIsAnsweredThenTheTaggedRefusalRaisedAndLogoutFollows) {
  // SASL-IR changes only where the initial response travels. From the error challenge on, both
  // runs are the same: the client answers it, reads the tagged NO, then sends LOGOUT.
  for (bool saslIr : {true, false}) {
    SCOPED_TRACE(saslIr ? "with SASL-IR" : "without SASL-IR");
    auto talk = Talk(saslIr ? "SASL-IR" : "IDLE");
    const std::string challenge = "+ " + GetParam().errorChallenge + "\r\n";
    if (saslIr) {
      talk->script.Expect(CommandWithResponse(), challenge);
    } else {
      talk->script.Expect(Command(), "+ \r\n").Expect(GetParam().response, challenge);
    }
    talk->script
        .Expect(GetParam().errorAnswer, "C2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
        .Expect("C3 LOGOUT", Logout3);
    const std::string error = talk->Error<EIdReplyIMAP4Error>();
    // The server's text comes first and the status from the challenge is added as a second line,
    // for example "Token refused, status: 401" for XOAUTH2.
    EXPECT_EQ(error, "[AUTHENTICATIONFAILED] Authentication failed.\r\nToken refused, status: " +
                         GetParam().status + "\r\n");
    // Error messages tend to end up in logs, so the token must not appear in them.
    EXPECT_EQ(error.find(Token), std::string::npos);
    talk->ExpectDone();  // the LOGOUT found the connection in step
    talk->ExpectClosed();
  }
}

// No error challenge arrives here, so there is no status to add and the message has no "Token
// refused" line.
TEST_P(BearerSASL, ImmediateRefusalRaisesTheServersTextAlone) {
  auto talk = Talk();
  talk->script
      .Expect(CommandWithResponse(), "C2 NO [UNAVAILABLE] Temporary authentication failure.\r\n")
      .Expect("C3 LOGOUT", Logout3);
  EXPECT_EQ(talk->Error<EIdReplyIMAP4Error>(),
            "[UNAVAILABLE] Temporary authentication failure.\r\n");
  talk->ExpectDone();
  talk->ExpectClosed();
}

// In the first row the continuation has no line end, so the client is still waiting for the rest
// of it. In the second the client has answered and waits for a tagged line that does not come.
TEST_P(BearerSASL, ContinuationThatNeverEndsEndsInTheReadTimeout) {
  struct Row {
    const char* what;
    std::string challenge;  // the server's answer to the initial response
  } rows[] = {
      {"a continuation line cut short", "+ eyJzdGF0dXMiOi"},
      {"no tagged refusal after the answer", "+ " + GetParam().errorChallenge + "\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto talk = Talk();
    talk->script.IO().CloseWhenInputEnds = false;  // no more input is a read that times out
    // The first row never gets as far as the answer, so this expectation can stay unmet. That is
    // why the test looks at Sent() and does not call ExpectDone.
    talk->script.Expect(CommandWithResponse(), row.challenge).Expect(GetParam().errorAnswer, "");
    EXPECT_EQ(talk->Error<EIdReadTimeout>(), "Read timed out.");
    const Strings sent = talk->script.Sent();
    // ASSERT stops the test here, since sent[1] below would otherwise read past the end.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], CommandWithResponse());
    EXPECT_FALSE(talk->script.IO().Connected());
  }
}

TEST_P(BearerSASL, ChallengesThatNeverEndAreCancelledAndLogoutFollows) {
  auto talk = Talk();
  const std::string challenge = "+ " + GetParam().errorChallenge + "\r\n";
  talk->script.Expect(CommandWithResponse(), challenge);
  // The initial response draws challenge 1 and each of the 16 answers draws another, up to
  // challenge 17. That one is met with "*", the line that cancels an AUTHENTICATE in IMAP.
  for (int i = 0; i < 16; ++i) talk->script.Expect(GetParam().errorAnswer, challenge);
  talk->script.Expect("*", "C2 BAD Authentication aborted by client.\r\n")
      .Expect("C3 LOGOUT", Logout3);
  // The raised error is the client's own reason, not the server's BAD text. The BAD line still has
  // to be read, or LOGOUT would take it for its own reply.
  EXPECT_EQ(talk->Error<EIdSASLException>(),
            "The server sent more challenges than the mechanism answers; the authentication was "
            "cancelled.");
  talk->ExpectDone();
  talk->ExpectClosed();
}

TEST_P(BearerSASL, ServerOfferingNeitherMechanismGetsNoToken) {
  TIdSASLXOAuth2 xoauth2;
  TIdSASLOAuthBearer bearer;
  // The casts give the braced list a single element type; two different pointer types would not
  // deduce.
  for (TIdSASLOAuthBase* m :
       {static_cast<TIdSASLOAuthBase*>(&xoauth2), static_cast<TIdSASLOAuthBase*>(&bearer)}) {
    m->Username = u"joe";
    // The copied source still refers to this fixture, so tokenCalls counts calls made through
    // either mechanism.
    m->TokenSource = mechanism->TokenSource;
  }
  Conversation talk({&xoauth2, &bearer}, "IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=LOGIN");
  talk.script.Expect("C2 LOGOUT", Logout2);
  EXPECT_EQ(talk.Error<EIdSASLNotSupported>(),
            "Doesn't support AUTH or the specified SASL handlers!!");
  talk.ExpectDone();
  talk.ExpectClosed();
  // The token source may be costly or prompt someone, so it is left alone until a usable mechanism
  // has been found.
  EXPECT_EQ(tokenCalls, 0);
}

TEST_P(BearerSASL, MechanismWithoutUserOrTokenSourceIsNotReady) {
  for (bool noUser : {true, false}) {
    SCOPED_TRACE(noUser ? "no user name" : "no token source");
    if (noUser) {
      mechanism->Username.clear();
    } else {
      // The user name cleared in the first round is put back, so that the token source is the only
      // thing missing in this one.
      mechanism->Username = u"joe";
      mechanism->TokenSource = nullptr;
    }
    auto talk = Talk();
    talk->script.Expect("C2 LOGOUT", Logout2);
    EXPECT_EQ(talk->Error<EIdSASLNotReady>(), "The specified SASL handlers are not ready!!");
    talk->ExpectDone();
  }
}

TEST_P(BearerSASL, UnsendableTokenOrUserIsRefusedBeforeAnythingIsSent) {
  const std::string badToken =
      "The access token holds a character that a bearer token cannot hold.";
  // Each row is wrong in one way only. ^A separates the fields of the response, so one inside the
  // token or user name would begin a new field. The literals are split after \x01 because a hex
  // escape takes in every hex digit that follows: "\x01auth" would start with the character 0x1A.
  struct Row {
    std::string token;
    String user;
    std::string error;
  } rows[] = {
      {"", u"joe", "The token source gave no access token."},
      {std::string("ya29.a\x01") + "auth=Bearer x", u"joe", badToken},
      {"ya29.a b", u"joe", badToken},
      {"ya29.\xC3\xA9t\xC3\xA9", u"joe", badToken},
      {Token, String(u"joe\x01") + u"auth=Bearer x", "The user name holds a control character."},
      {Token, u"joe\r\nC9 DELETE INBOX", "The user name holds a control character."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    token = row.token;
    mechanism->Username = row.user;
    auto talk = Talk();
    talk->script.Expect("C2 LOGOUT", Logout2);
    EXPECT_EQ(talk->Error<EIdSASLException>(), row.error);
    // No AUTHENTICATE line at all: the values are checked before the command goes out, so the
    // server is not left waiting in a half-finished exchange.
    EXPECT_EQ(talk->script.Sent(), (Strings{"C1 CAPABILITY", "C2 LOGOUT"}));
  }
}

// The source's own exception reaches the caller unchanged, but only after the client has logged
// out.
TEST_P(BearerSASL, TokenSourceThatRaisesStopsTheLoginBeforeAnythingIsSent) {
  mechanism->TokenSource = []() -> String { throw EIdException(u"token helper failed"); };
  auto talk = Talk();
  talk->script.Expect("C2 LOGOUT", Logout2);
  EXPECT_EQ(talk->Error<EIdException>(), "token helper failed");
  EXPECT_EQ(talk->script.Sent(), (Strings{"C1 CAPABILITY", "C2 LOGOUT"}));
}

TEST_P(BearerSASL, EachLoginAsksForAFreshTokenAndSecretsAreTheLastSent) {
  EXPECT_TRUE(mechanism->Secrets().empty()) << "nothing sent yet";
  struct Row {
    std::string token;
    std::string response;
  } rows[] = {{"ya29.token-1", GetParam().response}, {"ya29.token-2", GetParam().response2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token);
    token = row.token;
    auto talk = Talk();
    talk->script.Expect(Command() + " " + row.response, LoggedIn)
        .Expect("C3 CAPABILITY", Capability3);
    talk->client.OpenSession(true);
    talk->ExpectDone();
    // Both the bare token and the encoded response count as secrets, since either one gives the
    // token away. After the second login the first pair is gone, as the list is replaced and not
    // added to.
    EXPECT_EQ(mechanism->Secrets(),
              (std::vector<String>{FromUtf8(row.token), FromUtf8(row.response)}));
  }
  // One call per login shows that a token is not kept for the next one.
  EXPECT_EQ(tokenCalls, 2);
}

// The lambda names each run after its mechanism, as in .../XOAUTH2. GoogleTest accepts only
// letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Mechanisms, BearerSASL, ::testing::ValuesIn(Mechanisms),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The error challenge's status -------------------------------------------------------------

// The error that a refusal after this error challenge raises.
std::string ErrorAfter(const std::string& challengeText) {
  // The text goes out after "+ " exactly as given, so the caller does the encoding. The script
  // expects the same "AQ==" answer and the same tagged NO whatever the challenge holds, even when
  // it cannot be decoded.
  TIdSASLOAuthBearer bearer;
  bearer.Username = u"joe@example.com";
  bearer.Port = 993;
  bearer.TokenSource = [] { return FromUtf8(Token); };
  Conversation talk({&bearer}, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER");
  talk.script
      .Expect("C2 AUTHENTICATE OAUTHBEARER " + OAuthBearerResponse, "+ " + challengeText + "\r\n")
      .Expect("AQ==", "C2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
      .Expect("C3 LOGOUT", Logout3);
  const std::string error = talk.Error<EIdReplyIMAP4Error>();
  talk.ExpectDone();
  return error;
}

TEST(ErrorChallenge, StatusIsShownOnlyWhenItCanBeReadAndShown) {
  const std::string refused = "[AUTHENTICATIONFAILED] Authentication failed.\r\n";
  // Only a status at the top level counts: in the nested row the inner "no" is passed over for
  // "yes", and the "]" inside a string must not close the array. A number is shown as its digits.
  // Control characters, a 65-character value and broken JSON each leave the detail out.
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
    // A challenge that cannot be read costs only the extra line; the server's refusal is still
    // what gets raised.
    EXPECT_EQ(ErrorAfter(row.raw ? row.json : Base64(row.json)), refused + row.detail);
  }
}

// --- Several mechanisms in the list ---------------------------------------------------------

TEST(SASLList, FirstListedMechanismTheServerOffersIsUsed) {
  TIdSASLOAuthBearer bearer;
  TIdSASLXOAuth2 xoauth2;
  for (TIdSASLOAuthBase* m :
       {static_cast<TIdSASLOAuthBase*>(&bearer), static_cast<TIdSASLOAuthBase*>(&xoauth2)}) {
    m->Username = u"joe@example.com";
    m->TokenSource = [] { return FromUtf8(Token); };
  }
  // OAUTHBEARER comes first in the list but the server offers only XOAUTH2, so the client has to
  // move on to the second entry.
  Conversation talk({&bearer, &xoauth2}, "IMAP4rev1 SASL-IR AUTH=XOAUTH2");
  talk.script.Expect("C2 AUTHENTICATE XOAUTH2 " + XOAuth2Response, LoggedIn)
      .Expect("C3 CAPABILITY", Capability3);
  talk.client.OpenSession(true);
  talk.ExpectDone();
  EXPECT_EQ(talk.client.SessionState, ssAuthenticated);
  EXPECT_TRUE(bearer.Secrets().empty()) << "the unused mechanism sent nothing";
}

TEST(SASLList, OAuthBearerEscapesTheUserAndLeavesOutAnUnknownPort) {
  TIdSASLOAuthBearer bearer;
  // The comma ends a field in this header and "=" starts an escape, so both are encoded: a,b=c
  // becomes a=2Cb=3Dc. Port is left unset, and the port field disappears from the text altogether.
  bearer.Username = u"a,b=c";
  bearer.TokenSource = [] { return FromUtf8(Token); };
  Conversation talk({&bearer}, "IMAP4rev1 SASL-IR AUTH=OAUTHBEARER");
  // "n,a=a=2Cb=3Dc,^Ahost=memory^Aauth=Bearer ya29.token-1^A^A"
  talk.script
      .Expect(
          "C2 AUTHENTICATE OAUTHBEARER "
          "bixhPWE9MkNiPTNEYywBaG9zdD1tZW1vcnkBYXV0aD1CZWFyZXIgeWEyOS50b2tlbi0xAQE=",
          LoggedIn)
      .Expect("C3 CAPABILITY", Capability3);
  talk.client.OpenSession(true);
  talk.ExpectDone();
  EXPECT_EQ(talk.client.SessionState, ssAuthenticated);
}

// --- What the answer to AUTHENTICATE tells, and a second session ---------------------------

// "^@joe^@secret"
const std::string PlainResponse = "AGpvZQBzZWNyZXQ=";

TEST(SASLAnswer, CapabilitiesSentWithTheSuccessAreUsedWithoutAskingAgain) {
  // In the second row only the CAPABILITY line feeds the list; the ALERT and EXISTS lines around
  // it are passed over. Its double space yields an empty entry, because the line is split at each
  // single space.
  struct Row {
    const char* what;
    std::string success;  // the server's answer to the response
    Strings capabilities;
  } rows[] = {
      {"untagged CAPABILITY before the tagged OK",
       "* CAPABILITY IMAP4rev1 IDLE\r\nC2 OK Logged in\r\n",
       {"IMAP4rev1", "IDLE"}},
      {"other untagged lines around it",
       "* OK [ALERT] Mind the quota\r\n* CAPABILITY IMAP4rev1  MOVE\r\n* 3 EXISTS\r\n"
       "C2 OK Logged in\r\n",
       {"IMAP4rev1", "", "MOVE"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TIdSASLPlain plain;
    plain.Username = u"joe";
    plain.Password = u"secret";
    Conversation talk({&plain}, "IMAP4rev1 AUTH=PLAIN");
    talk.script.Expect("C2 AUTHENTICATE PLAIN", "+ \r\n").Expect(PlainResponse, row.success);
    talk.client.OpenSession(true);
    talk.ExpectDone();  // and nothing after: no C3 CAPABILITY
    // The three lines are CAPABILITY, AUTHENTICATE and the response.
    EXPECT_EQ(talk.script.Sent().size(), 3u);
    EXPECT_EQ(talk.client.SessionState, ssAuthenticated);
    EXPECT_TRUE(talk.client.CapabilitiesKnown);
    EXPECT_EQ(Lines(talk.client.Capabilities()), row.capabilities);
  }
}

TEST(SASLAnswer, RefusalWithUntaggedLinesRaisesTheTaggedTextFirst) {
  TIdSASLPlain plain;
  plain.Username = u"joe";
  plain.Password = u"secret";
  Conversation talk({&plain}, "IMAP4rev1 AUTH=PLAIN");
  talk.script.Expect("C2 AUTHENTICATE PLAIN", "+ \r\n")
      .Expect(PlainResponse, "* CAPABILITY IMAP4rev1\r\nC2 NO [AUTHENTICATIONFAILED] No.\r\n")
      .Expect("C3 LOGOUT", Logout3);
  // The server sent the untagged line first, yet the message starts with the tagged reason and
  // drops the "* " from the line that follows.
  EXPECT_EQ(talk.Error<EIdReplyIMAP4Error>(),
            "[AUTHENTICATIONFAILED] No.\r\nCAPABILITY IMAP4rev1\r\n");
  talk.ExpectDone();
  talk.ExpectClosed();
}

// A client closed after one session signs in again on a new connection: the capability list of
// the first session (emptied by the close) is not taken for the new server's.
TEST(SASLAnswer, SecondSessionOnTheSameClientAsksForTheCapabilitiesAgain) {
  TIdSASLPlain plain;
  plain.Username = u"joe";
  plain.Password = u"secret";
  // A plain client is used here because a Conversation makes its own, and this test needs one
  // client to live through both sessions.
  TIdIMAP4 client;
  client.AuthType = iatSASL;
  client.SASLMechanisms().Add(&plain);
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    // A new transcript for each round stands for the new connection. Its script begins at C1
    // again, so the tag counter must restart with the session.
    ImapTranscript script(client);
    script.Server(Greeting)
        .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nC1 OK done\r\n")
        .Expect("C2 AUTHENTICATE PLAIN", "+ \r\n")
        .Expect(PlainResponse, "C2 OK Logged in\r\n")
        .Expect("C3 CAPABILITY", Capability3)
        .Expect("C4 LOGOUT", "* BYE Logging out\r\nC4 OK Logout completed.\r\n");
    client.OpenSession(true);
    EXPECT_EQ(client.SessionState, ssAuthenticated);
    client.CloseSession(true);
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
    EXPECT_TRUE(script.Done());
    EXPECT_TRUE(client.Capabilities().Empty());
  }
}

TEST(SASLList, PlainSecretsAreThePasswordAndItsResponse) {
  TIdSASLPlain plain;
  plain.Username = u"joe";
  // Unlike the bearer mechanisms, PLAIN works out its secrets from the current user name and
  // password, so they are available before anything has been sent.
  EXPECT_TRUE(plain.Secrets().empty()) << "an empty password masks nothing";
  plain.Password = u"secret";
  // "^@joe^@secret"
  EXPECT_EQ(plain.Secrets(), (std::vector<String>{u"secret", u"AGpvZQBzZWNyZXQ="}));

  Conversation talk({&plain}, "IMAP4rev1 AUTH=PLAIN");
  talk.script.Expect("C2 AUTHENTICATE PLAIN", "+ \r\n")
      .Expect("AGpvZQBzZWNyZXQ=", "C2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")
      .Expect("C3 LOGOUT", Logout3);
  // The "Token refused" line belongs to the bearer mechanisms; a refused password gives the
  // server's text alone.
  EXPECT_EQ(talk.Error<EIdReplyIMAP4Error>(), "[AUTHENTICATIONFAILED] Authentication failed.\r\n");
  talk.ExpectDone();
}

}  // namespace
