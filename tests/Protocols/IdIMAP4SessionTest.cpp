/*
 * Drives TIdIMAP4 through greeting, login, capabilities, STARTTLS, SASL and logout against server
 * replies scripted in memory. A test queues the greeting with Server and then pairs of client line
 * and answer with Expect, runs the client, and compares the lines sent, the session state and the
 * error text. The tags are written out in the scripts, so they also pin the order of the commands
 * and the points where the tag counter starts over. Fixture tests share one client and transcript
 * within a test, while the table-driven ones build a fresh pair for each case. The last part
 * repeats a whole session with a socket error injected one read or write later each time.
 */
#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

using Strings = std::vector<std::string>;

const std::string Greeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";

class Session : public ::testing::Test {
 protected:
  Session() : script(client) {
    client.Username = u"joe";
    client.Password = u"secret";
  }
  void ExpectScriptDone() {
    // The streamed text is evaluated only when the assertion fails, so element 0 is not touched
    // while the list is empty.
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
    EXPECT_TRUE(script.Done()) << "the client stopped before the end of the script";
  }
  // The error that OpenSession raised, as text (no expected text matches when none was raised).
  template <typename E>
  std::string OpenSessionError(bool autoLogin = true) {
    return RaisedMessage<E>([&] { client.OpenSession(autoLogin); });
  }
  void ExpectClosed() {
    EXPECT_FALSE(script.IO().Connected());
    EXPECT_EQ(client.SessionState, ssNonAuthenticated);
    // The list is emptied on closing, but CapabilitiesKnown is left out here because closing does
    // not clear it.
    EXPECT_TRUE(client.Capabilities().Empty());
  }

  // Must stay ahead of the transcript, whose constructor is given this client.
  TIdIMAP4 client;
  ImapTranscript script;
};

TEST_F(Session, GreetingSetsTheBannerAndNothingIsSentWithoutLogin) {
  script.Server(Greeting);
  EXPECT_TRUE(client.OpenSession(false));
  // The banner is the text after the status word, with a response code in brackets kept as it
  // came.
  EXPECT_EQ(client.GreetingBanner(), u"[CAPABILITY IMAP4rev1 AUTH=PLAIN] ready");
  EXPECT_EQ(client.SessionState, ssNonAuthenticated);
  EXPECT_FALSE(client.CapabilitiesKnown) << "the greeting's list is not used";
  EXPECT_TRUE(script.Sent().empty());
}

TEST_F(Session, LoginWithCapabilitiesInItsResponse) {
  // The untagged list inside the login's response is enough: no C2 CAPABILITY is scripted, so
  // asking again would show up as a mismatch.
  script.Server(Greeting).Expect("C1 LOGIN \"joe\" \"secret\"",
                                 "* CAPABILITY IMAP4rev1 IDLE\r\nC1 OK done\r\n");
  client.OpenSession(true);
  ExpectScriptDone();
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  EXPECT_EQ(Lines(client.Capabilities()), (Strings{"IMAP4rev1", "IDLE"}));
  EXPECT_TRUE(client.CapabilitiesKnown);
}

TEST_F(Session, LoginWithCapabilitiesOnlyAsAResponseCodeAsksForThem) {
  // A list inside the tagged OK's brackets is not used, so the client follows the login with a
  // CAPABILITY command of its own.
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"secret\"", "C1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in\r\n")
      .Expect("C2 CAPABILITY", "* CAPABILITY IMAP4rev1  IDLE STARTTLS\r\nC2 OK done\r\n");
  client.OpenSession(true);
  ExpectScriptDone();
  // The list is split at each single space, so the two spaces after IMAP4rev1 leave an empty entry
  // between the names.
  EXPECT_EQ(Lines(client.Capabilities()), (Strings{"IMAP4rev1", "", "IDLE", "STARTTLS"}));
  // Names are compared without regard to case but as a whole: "starttls" finds STARTTLS, while
  // "IDL" does not match IDLE.
  EXPECT_TRUE(client.HasCapability(u"starttls"));
  EXPECT_FALSE(client.HasCapability(u"IDL"));
  EXPECT_EQ(script.Sent().size(), 2u) << "a known list is not asked for again";
}

TEST_F(Session, RefusedLoginRaisesTheServersTextAfterLogout) {
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"secret\"", "C1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n")
      .Expect("C2 LOGOUT", "* BYE bye\r\nC2 OK done\r\n");
  // The error text is what follows "C1 NO ", with the response code kept and a line break added at
  // the end.
  EXPECT_EQ(OpenSessionError<EIdReplyIMAP4Error>(),
            "[AUTHENTICATIONFAILED] Invalid credentials\r\n");
  ExpectScriptDone();
  ExpectClosed();
}

TEST_F(Session, RefusalListsTheDataLinesLoginDidNotExpect) {
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"secret\"", "* NO [ALERT] account locked\r\nC1 BAD refused\r\n")
      .Expect("C2 LOGOUT", "* BYE bye\r\nC2 OK done\r\n");
  // The text of the tagged line comes first, then the untagged line without its "* ".
  EXPECT_EQ(OpenSessionError<EIdReplyIMAP4Error>(), "refused\r\nNO [ALERT] account locked\r\n");
}

TEST_F(Session, LogoutFailureReplacesTheLoginError) {
  // The empty answer ends the input while the client waits for the reply to LOGOUT. That second
  // failure is the one the caller sees, and the server's "nope" is lost.
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"secret\"", "C1 NO nope\r\n")
      .Expect("C2 LOGOUT", "");
  EXPECT_EQ(OpenSessionError<EIdConnClosedGracefully>(), "Connection Closed Gracefully.");
  ExpectClosed();
}

TEST_F(Session, QuotesAndBackslashesAreEscaped) {
  // On the wire a"b becomes "a\"b" and p\q" becomes "p\\q\"": a backslash goes before each quote
  // and each backslash. The C++ literals below double this once more.
  client.Username = u"a\"b";
  client.Password = u"p\\q\"";
  script.Server(Greeting).Expect("C1 LOGIN \"a\\\"b\" \"p\\\\q\\\"\"",
                                 "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n");
  client.OpenSession(true);
  ExpectScriptDone();
}

TEST_F(Session, EmptyPasswordSendsTheUserNameAlone) {
  // An empty password is left out altogether, not sent as a pair of quotes, so the server sees
  // LOGIN with one argument.
  client.Password = u"";
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\"", "C1 NO need a password\r\n")
      .Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
  EXPECT_EQ(OpenSessionError<EIdReplyIMAP4Error>(), "need a password\r\n");
  ExpectScriptDone();
}

TEST_F(Session, LineBreaksInCredentialsAreNeverSent) {
  // CR LF, a lone LF and a lone CR are each tried in the user name and in the password, six cases
  // in all. Sent inside a quoted string, the first value would end the LOGIN line and start a
  // second command.
  for (const String& bad : {String(u"x\r\nC2 DELETE INBOX"), String(u"x\ny"), String(u"x\r")}) {
    for (bool inPassword : {false, true}) {
      SCOPED_TRACE(ToUtf8(bad) + (inPassword ? " (password)" : " (user name)"));
      TIdIMAP4 c;
      ImapTranscript s(c);
      c.Username = inPassword ? u"joe" : bad;
      c.Password = inPassword ? bad : u"secret";
      // LOGOUT carries C1 because the login is given up before a tag is used for it.
      s.Server(Greeting).Expect("C1 LOGOUT", "* BYE\r\nC1 OK done\r\n");
      EXPECT_EQ(RaisedMessage<EIdException>([&] { c.OpenSession(true); }).find("DELETE"),
                std::string::npos);
      // Comparing the whole list shows that no LOGIN line and no smuggled command went out before
      // the logout.
      EXPECT_EQ(s.Sent(), (Strings{"C1 LOGOUT"}));
      EXPECT_FALSE(s.IO().Connected());
    }
  }
}

TEST_F(Session, PasswordEchoedByTheServerIsNotInTheError) {
  client.Password = u"hunter2!";
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"hunter2!\"", "C1 BAD bad command LOGIN \"joe\" \"hunter2!\"\r\n")
      .Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
  const std::string error = OpenSessionError<EIdReplyIMAP4Error>();
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  // Only the password inside the quotes is replaced; the quotes, the user name and the rest of the
  // server's text stay.
  EXPECT_EQ(error, "bad command LOGIN \"joe\" \"***\"\r\n");
}

TEST_F(Session, PasswordInAMalformedReplyIsNotInTheError) {
  client.Password = u"hunter2!";
  // The first line starts with neither "*" nor the tag, so the parser rejects the reply and quotes
  // the offending line, which holds the password.
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"hunter2!\"", "you sent hunter2! to me\r\nC1 OK done\r\n")
      .Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
  const std::string error = OpenSessionError<EIdReplyIMAP4Error>();
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  // The prefix shows that the error is the parser's own, so the check above is made on a text that
  // really quoted the bad line.
  EXPECT_NE(error.find("Unexpected: "), std::string::npos) << error;
}

TEST_F(Session, PreauthWithoutLoginAsksForCapabilitiesOnly) {
  // A leftover value that opening must reset: the first command is expected as C1, not C8.
  client.TagCounter = 7;
  script.Server("* PREAUTH welcome\r\n")
      .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n");
  client.OpenSession(false);
  ExpectScriptDone();
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  EXPECT_EQ(client.GreetingBanner(), u"welcome");
}

TEST_F(Session, PreauthWithLoginStillLogsIn) {
  // LOGIN carries C1 again although CAPABILITY already used it, because the tag counter starts
  // over before the login. The LOGOUT after the refusal then continues with C2.
  script.Server("* PREAUTH welcome\r\n")
      .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n")
      .Expect("C1 LOGIN \"joe\" \"secret\"", "C1 BAD already authenticated\r\n")
      .Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
  EXPECT_EQ(OpenSessionError<EIdReplyIMAP4Error>(), "already authenticated\r\n");
  ExpectScriptDone();
  ExpectClosed();
}

TEST_F(Session, MalformedGreetingClosesWithoutLogout) {
  // The greeting has nothing after its status word, so parsing fails before there is a session to
  // log out of.
  script.Server("* OK\r\n");
  EXPECT_EQ(OpenSessionError<EIdReplyIMAP4Error>(),
            "Unexpected: Response (last) line contained only a * (type 2)");
  EXPECT_TRUE(script.Sent().empty());
  ExpectClosed();
}

TEST_F(Session, OpenSessionOnAnOpenConnectionGoesStraightToLogin) {
  // Connect opens the transport without reading a greeting, which is why none is queued.
  // OpenSession then finds the connection up, skips the greeting and sends LOGIN at once, and the
  // banner stays empty.
  client.Connect();
  script.Expect("C1 LOGIN \"joe\" \"secret\"", "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n");
  client.OpenSession(true);
  ExpectScriptDone();
  EXPECT_TRUE(client.GreetingBanner().empty());
}

TEST_F(Session, CapabilityRefusedIsAskedAgainEachTime) {
  script.Server(Greeting)
      .Expect("C1 CAPABILITY", "C1 NO not now\r\n")
      .Expect("C2 CAPABILITY", "C2 NO still not\r\n");
  client.OpenSession(false);
  // A NO gives false instead of an exception and leaves the list unknown.
  EXPECT_FALSE(client.RefreshCapabilities());
  EXPECT_FALSE(client.CapabilitiesKnown);
  // The list is still unknown, so this lookup sends C2 CAPABILITY itself. The second refusal also
  // gives false.
  EXPECT_FALSE(client.HasCapability(u"IMAP4rev1"));
  ExpectScriptDone();
}

TEST_F(Session, CapabilityOkWithoutAListLeavesItEmptyButKnown) {
  script.Server(Greeting).Expect("C1 CAPABILITY", "C1 OK nothing to say\r\n");
  client.OpenSession(false);
  EXPECT_TRUE(client.RefreshCapabilities());
  // The flag records that the server said OK, not that it sent names, so an empty list and an
  // unknown list are different states.
  EXPECT_TRUE(client.CapabilitiesKnown);
  EXPECT_TRUE(client.Capabilities().Empty());
}

TEST_F(Session, CloseSessionSendsLogoutAndCloses) {
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"secret\"", "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n")
      .Expect("C2 LOGOUT", "* BYE Logging out\r\nC2 OK Logout completed\r\n");
  client.OpenSession(true);
  client.CloseSession(true);
  ExpectScriptDone();
  ExpectClosed();
  EXPECT_TRUE(client.CapabilitiesKnown) << "closing leaves the flag as it was";
  EXPECT_EQ(client.TagCounter, 2) << "closing does not reset the tags";
}

TEST_F(Session, CloseSessionOnALostConnectionSendsNothing) {
  script.Server(Greeting);
  client.OpenSession(false);
  // Set by hand to a state past login, so the last check proves that closing resets it even when
  // no LOGOUT can be sent.
  client.SessionState = ssSelected;
  // Closes the transport directly, without the client taking part, as a dropped connection would.
  script.IO().Close();
  client.CloseSession(true);
  EXPECT_TRUE(script.Sent().empty());
  EXPECT_EQ(client.SessionState, ssNonAuthenticated);
}

// --- Secrets in error texts -------------------------------------------------------------------

// Whatever the command, an error raised while the client holds a password shows "***" for the
// password's quoted form and for each occurrence of it that stands as a whole token, or for a
// password of six characters or more, wherever it occurs (doubled, glued); an empty password
// masks nothing; the user name is no secret.
TEST(SessionMasking, PasswordIsMaskedAsAWholeToken) {
  struct Case {
    const char* password;
    std::string login;  // the LOGIN line the client sends
    std::string refusal;
    std::string error;
  };
  // With "x", the x in "max" and "x1" touches a letter or digit and stays, while the two that
  // stand alone are masked. "ation" has five characters, one short of the limit for masking
  // anywhere, so "Authentication" is left whole. The longer password is masked wherever it occurs:
  // doubled it gives six stars, and glued to an x it gives "***x". "joe" is both user name and
  // password, and there the password's rule wins.
  const Case cases[] = {
      {"x", "C1 LOGIN \"joe\" \"x\"", "C1 NO x is wrong (x), not max or x1\r\n",
       "*** is wrong (***), not max or x1\r\n"},
      {"abc", "C1 LOGIN \"joe\" \"abc\"", "C1 BAD LOGIN \"joe\" \"abc\": abc; abcd, xabc\r\n",
       "LOGIN \"joe\" \"***\": ***; abcd, xabc\r\n"},
      {"Sup3r-S3cr3", "C1 LOGIN \"joe\" \"Sup3r-S3cr3\"", "C1 NO [Sup3r-S3cr3] Sup3r-S3cr3\r\n",
       "[***] ***\r\n"},
      {"ation", "C1 LOGIN \"joe\" \"ation\"", "C1 NO Authentication failed: ation.\r\n",
       "Authentication failed: ***.\r\n"},
      {"", "C1 LOGIN \"joe\"", "C1 NO \"\" is not a password\r\n", "\"\" is not a password\r\n"},
      {"joe", "C1 LOGIN \"joe\" \"joe\"", "C1 NO joe\r\n", "***\r\n"},
      {"Sup3r-S3cr3", "C1 LOGIN \"joe\" \"Sup3r-S3cr3\"",
       "C1 NO Sup3r-S3cr3Sup3r-S3cr3, pw=Sup3r-S3cr3x\r\n", "******, pw=***x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    TIdIMAP4 client;
    ImapTranscript script(client);
    client.Username = u"joe";
    client.Password = FromUtf8(c.password);
    script.Server(Greeting)
        .Expect(c.login, c.refusal)
        .Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
    ExpectRaises<EIdReplyIMAP4Error>([&] { client.OpenSession(true); }, c.error);
  }
}

TEST_F(Session, PasswordIsMaskedInTheErrorsOfOtherCommands) {
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"secret\"", "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n")
      .Expect("C2 SELECT \"INBOX\"", "C2 NO secret is not a mailbox, joe\r\n")
      .Expect("C3 SELECT \"INBOX\"", "secret\r\nC3 OK done\r\n");
  client.OpenSession(true);
  // A tagged NO makes OpenMailbox return false. The text stays in the last reply until
  // RaiseLastReplyError turns it into an exception, and the masking is applied there.
  EXPECT_FALSE(client.OpenMailbox(u"INBOX"));
  ExpectRaises<EIdReplyIMAP4Error>([&] { client.RaiseLastReplyError(); },
                                   "*** is not a mailbox, joe\r\n");
  // The C3 answer opens with a line of one bare word, so this time OpenMailbox raises by itself,
  // and the parser's quote of that line is masked too.
  ExpectRaises<EIdReplyIMAP4Error>(
      [&] { client.OpenMailbox(u"INBOX"); },
      "Unexpected: Non-last response line (i.e. a data line) only contained one word, "
      "instead of a * followed by one or more words, offending line: ***");
}

// --- 8-bit credentials --------------------------------------------------------------------------

// A user name or password with characters above 127 goes as a literal of its UTF-8 bytes, each
// after the server's "+"; ASCII ones stay quoted strings.
TEST_F(Session, EightBitCredentialsAreSentAsLiterals) {
  // The counts in braces are UTF-8 bytes, not characters: o with umlaut takes two, so this name
  // has 1+2+1+1 = 5, and the password has 1+2+3 = 6.
  client.Username = u"j\u00f6rg";
  client.Password = u"p\u00e4\u20ac";
  // The client stops after each count and waits for "+". The user name's bytes and the password's
  // count then share one line, as the command goes on straight after the first literal.
  script.Server(Greeting)
      .Expect("C1 LOGIN {5}", "+ go ahead\r\n")
      .Expect("j\xc3\xb6rg {6}", "+\r\n")
      .Expect("p\xc3\xa4\xe2\x82\xac", "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n");
  client.OpenSession(true);
  ExpectScriptDone();
  EXPECT_EQ(client.SessionState, ssAuthenticated);
}

TEST_F(Session, EightBitPasswordAfterAnAsciiUserName) {
  // Two bytes for the umlaut and three for the euro sign give {5}. The user name is ASCII and
  // stays quoted, so the form is chosen for each argument on its own.
  client.Password = u"\u00fc\u20ac";
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" {5}", "+ ok\r\n")
      .Expect("\xc3\xbc\xe2\x82\xac", "C1 NO [AUTHENTICATIONFAILED] nope\r\n")
      .Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
  EXPECT_EQ(OpenSessionError<EIdReplyIMAP4Error>(), "[AUTHENTICATIONFAILED] nope\r\n");
  ExpectScriptDone();
}

// A server that will not take the literal answers the command at once: its refusal is the error.
TEST_F(Session, LiteralRefusedInsteadOfAContinuation) {
  client.Password = u"\u00fc";
  // The tagged BAD comes where "+" was due, so the password's two bytes are not sent and the next
  // line is the LOGOUT.
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" {2}", "C1 BAD no literals here\r\n")
      .Expect("C2 LOGOUT", "* BYE\r\nC2 OK done\r\n");
  EXPECT_EQ(OpenSessionError<EIdReplyIMAP4Error>(), "no literals here\r\n");
  ExpectScriptDone();
  ExpectClosed();
}

// --- AUTHENTICATE --------------------------------------------------------------------------------

// A mechanism for the conversation: it records each challenge and answers from a list.
class ScriptedMechanism : public TIdSASL {
 public:
  // Plain bytes: the client does the base64 on the way out, so "tok-42" appears as dG9rLTQy in the
  // scripts.
  std::vector<std::string> Answers;
  std::vector<std::string> Challenges;
  String ServiceName() const override { return u"X-TEST"; }
  bool IsReady() const override { return true; }
  std::string StartAuthenticate(const std::string& challenge, const String&,
                                const String&) override {
    return Next(challenge);
  }
  std::string ContinueAuthenticate(const std::string& challenge, const String&,
                                   const String&) override {
    return Next(challenge);
  }
  // The client masks these in error texts next to its own password.
  std::vector<String> Secrets() const override { return {u"tok-42"}; }

 private:
  std::string Next(const std::string& challenge) {
    Challenges.push_back(challenge);
    // The challenge has just been added, so the first call takes answer 0. Once the list is used
    // up the answer is empty, which the client sends as an empty line.
    const size_t i = Challenges.size() - 1;
    return i < Answers.size() ? Answers[i] : std::string();
  }
};

class Authenticate : public Session {
 protected:
  Authenticate() {
    // Makes OpenSession log in with AUTHENTICATE instead of LOGIN. The password from the base
    // fixture stays set, which the masking test relies on.
    client.AuthType = iatSASL;
    mechanism.Answers = {"tok-42", "second"};
    client.SASLMechanisms().Add(&mechanism);
  }
  ScriptedMechanism mechanism;
};

// The whole conversation: capabilities, the command, a challenge after an untagged line whose
// literal looks like the tagged answer, an empty one, and the tagged OK.
TEST_F(Authenticate, ConversationOverTheMemoryTransport) {
  // The literal's 12 bytes are "C2 OK fake" and its line break, so counting them carries the
  // reader past the false tagged line to the real "+ ". The third challenge is a bare "+" with no
  // answer left, hence the empty client line. The list in the final OK's brackets is not used, so
  // C3 asks for it.
  script.Server(Greeting)
      .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1 AUTH=X-TEST\r\nC1 OK done\r\n")
      .Expect("C2 AUTHENTICATE X-TEST",
              "* 1 FETCH (BODY[] {12}\r\nC2 OK fake\r\n)\r\n+ \r\n")  // empty challenge
      .Expect("dG9rLTQy", "+ Y2hhbGxlbmdl\r\n")                       // "tok-42", "challenge"
      .Expect("c2Vjb25k", "+\r\n")                                    // "second"
      .Expect("", "C2 OK [CAPABILITY IMAP4rev1 IDLE] authenticated\r\n")
      .Expect("C3 CAPABILITY", "* CAPABILITY IMAP4rev1 IDLE\r\nC3 OK done\r\n");
  EXPECT_TRUE(client.OpenSession(true));
  ExpectScriptDone();
  EXPECT_EQ(client.SessionState, ssAuthenticated);
  // "+ " and a bare "+" both reach the mechanism as an empty challenge, and the one between them
  // arrives already decoded.
  EXPECT_EQ(mechanism.Challenges, (Strings{"", "challenge", ""}));
  EXPECT_EQ(Lines(client.Capabilities()), (Strings{"IMAP4rev1", "IDLE"}));
}

TEST_F(Authenticate, RefusalIsRaisedWithTheMechanismsSecretsMasked) {
  script.Server(Greeting)
      .Expect("C1 CAPABILITY", "* CAPABILITY IMAP4rev1 AUTH=X-TEST\r\nC1 OK done\r\n")
      .Expect("C2 AUTHENTICATE X-TEST", "+ \r\n")
      .Expect("dG9rLTQy", "C2 NO token tok-42 expired (secret)\r\n")
      .Expect("C3 LOGOUT", "* BYE\r\nC3 OK done\r\n");
  // Two secrets are masked: tok-42 from the mechanism, and the client's password, although this
  // exchange never sent it.
  EXPECT_EQ(OpenSessionError<EIdReplyIMAP4Error>(), "token *** expired (***)\r\n");
  ExpectScriptDone();
  ExpectClosed();
}

// --- The end of the session ----------------------------------------------------------------------

// LOGOUT reads its response to the real tagged line: a literal in the BYE's response code that
// looks like the tagged line is data.
TEST_F(Session, LogoutReadsLiteralsByTheirCount) {
  // The count of 13 covers exactly "C1 OK pretend", so the text after it still belongs to the BYE
  // line.
  script.Server(Greeting).Expect("C1 LOGOUT",
                                 "* BYE [X-NOTE {13}\r\nC1 OK pretend] bye\r\nC1 OK [X] done\r\n");
  client.OpenSession(false);
  client.CloseSession(true);
  ExpectScriptDone();
  // The untagged line is kept as one entry, literal and inner line break included, without its "*
  // ". The tagged line's text goes to ExtraLines.
  EXPECT_EQ(Lines(client.LastReply().Text()), (Strings{"BYE [X-NOTE {13}\r\nC1 OK pretend] bye"}));
  EXPECT_EQ(Lines(client.LastReply().ExtraLines()), (Strings{"[X] done"}));
}

// A connection that is no longer up gets no LOGOUT, and closing it raises nothing: after the
// server's unexpected BYE, after the end of the input, after a read that timed out.
TEST_F(Session, NoLogoutOnAConnectionThatIsNoLongerUp) {
  struct Case {
    const char* name;
    std::string answer;
    bool timeOut;
  };
  for (const Case& c :
       {Case{"bye", "* BYE shutting down\r\n", false},
        Case{"end of input", "* 1 EXISTS\r\n", false}, Case{"time-out", "* 1 EXISTS\r\n", true}}) {
    SCOPED_TRACE(c.name);
    TIdIMAP4 client;
    ImapTranscript script(client);
    // Decides what happens when the script runs dry: the connection closes, or it stays up and the
    // read times out.
    script.IO().CloseWhenInputEnds = !c.timeOut;
    script.Server(Greeting).Expect("C1 NOOP", c.answer);
    client.OpenSession(false);
    // No case has a tagged C1 line in its answer, so the command cannot complete and must raise.
    EXPECT_THROW(client.SendTaggedCommand(u"C1", u"NOOP", {}), EIdException);
    // Already down before CloseSession is called: the failed read itself ended the connection, and
    // so the close below has nobody to send LOGOUT to.
    EXPECT_FALSE(client.Connected());
    EXPECT_NO_THROW(client.CloseSession(true));
    EXPECT_EQ(script.Sent(), (Strings{"C1 NOOP"}));
    EXPECT_FALSE(script.IO().Connected());
  }
}

// --- STARTTLS and the TLS policies ------------------------------------------------------------

struct StartTLSCase {
  // Also becomes part of the generated test's name, so it must be unique and made of letters,
  // digits or underscores.
  const char* name;
  TIdUseTLS mode;
  std::string capabilities;    // the answer to the first CAPABILITY
  std::string startTLSAnswer;  // empty: STARTTLS is not sent
  bool handshakeFails;
  int answer;              // -1: no handler; 0 or 1: the handler's answer
  const char* errorClass;  // nullptr: the login goes on
  const char* error;
};

class StartTLS : public ::testing::TestWithParam<StartTLSCase> {};

TEST_P(StartTLS, FollowsThePolicy) {
  const StartTLSCase& c = GetParam();
  TIdIMAP4 client;
  ImapTranscript script(client, /*tlsCapable=*/true);
  client.SetUseTLS(c.mode);
  client.Username = u"joe";
  client.Password = u"pw";
  bool asked = false;
  if (c.answer >= 0) {
    // One handler serves all three events. It notes that it was asked and gives the row's answer;
    // with -1 no handler is set and the client's default decides.
    auto handler = [&](TObject*, bool& go) {
      asked = true;
      go = c.answer == 1;
    };
    client.OnTLSNotAvailable = handler;
    client.OnTLSNegCmdFailed = handler;
    client.OnTLSHandShakeFailed = handler;
  }
  script.IO().OnStartTLS = [&] {
    // Stands for a failed handshake. Its text is not in the table's expected errors, because the
    // client raises its own TLS error instead.
    if (c.handshakeFails) throw EIdOSSLConnectError(u"Error connecting with SSL.\r\nbroken");
  };
  script.Server("* OK ready\r\n").Expect("C1 CAPABILITY", c.capabilities + "C1 OK done\r\n");
  // C1 has gone to the first CAPABILITY, so the numbering goes on from 2.
  int tag = 2;
  auto next = [&] { return "C" + std::to_string(tag++); };
  bool tlsUp = false;
  if (!c.startTLSAnswer.empty()) {
    const std::string t = next();
    script.Expect(t + " STARTTLS", t + " " + c.startTLSAnswer + "\r\n");
    // The upgrade holds only if the server accepted STARTTLS and the handshake did not throw.
    tlsUp = c.startTLSAnswer.rfind("OK", 0) == 0 && !c.handshakeFails;
    if (tlsUp) {
      const std::string t2 = next();
      // The list learned in the clear is not kept across the upgrade, so the client asks again
      // over TLS.
      script.Expect(t2 + " CAPABILITY",
                    "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + t2 + " OK done\r\n");
    }
  }
  if (c.errorClass == nullptr) {
    // The login starts again at C1 however many commands went before, for instance after C2
    // STARTTLS and C3 CAPABILITY.
    script.Expect("C1 LOGIN \"joe\" \"pw\"", "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n");
    client.OpenSession(true);
    EXPECT_EQ(client.SessionState, ssAuthenticated);
    EXPECT_EQ(client.TLSActive(), tlsUp);
  } else {
    const std::string t = next();
    // Without a login the counter has not started over, so LOGOUT takes the next number: C2 when
    // STARTTLS was not offered, C3 when it was refused or the handshake failed.
    script.Expect(t + " LOGOUT", "* BYE\r\n" + t + " OK done\r\n");
    // Catches the base class of both TLS errors and then compares the exact type, so the wrong one
    // of the two is reported as a mismatch.
    const Raised raised = RaisedAs<EIdTLSClientException>([&] { client.OpenSession(true); });
    EXPECT_EQ(raised.type, std::string(c.errorClass) == "NotAvailable"
                               ? TypeName<EIdTLSClientTLSNotAvailable>()
                               : TypeName<EIdTLSClientTLSHandShakeFailed>());
    EXPECT_EQ(raised.message, c.error);
    EXPECT_FALSE(script.IO().Connected());
    EXPECT_EQ(client.SessionState, ssNonAuthenticated);
  }
  EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
  EXPECT_TRUE(script.Done());
  if (c.mode == utUseRequireTLS) {
    // The failing rows that require TLS set a handler that would answer yes, so this proves that
    // the policy cannot be relaxed by an event.
    EXPECT_FALSE(asked) << "requiring TLS asks nobody";
  }
}

const std::string WithStartTLS = "* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n";
const std::string WithoutStartTLS = "* CAPABILITY IMAP4rev1\r\n";

// Requiring TLS turns each of the three failures into an error. With explicit TLS and no handler,
// a server that does not offer STARTTLS is accepted and the login goes on in the clear, while a
// refusal or a failed handshake stops it. A handler can reverse the first two: 0 stops the login
// when STARTTLS is not offered, and 1 lets it go on after a refusal.
INSTANTIATE_TEST_SUITE_P(
    Policies, StartTLS,
    ::testing::Values(
        StartTLSCase{"RequireUpgrades", utUseRequireTLS, WithStartTLS, "OK go", false, -1, nullptr,
                     nullptr},
        StartTLSCase{"ExplicitUpgrades", utUseExplicitTLS, WithStartTLS, "OK go", false, -1,
                     nullptr, nullptr},
        StartTLSCase{"RequireNotOffered", utUseRequireTLS, WithoutStartTLS, "", false, 1,
                     "NotAvailable", "Start SSL negotiation command failed."},
        StartTLSCase{"RequireRefused", utUseRequireTLS, WithStartTLS, "NO not now", false, 1,
                     "NotAvailable", "SSL is not available on this server."},
        StartTLSCase{"RequireHandshakeFails", utUseRequireTLS, WithStartTLS, "OK go", true, 1,
                     "HandShakeFailed", "SSL is not available on this server."},
        StartTLSCase{"ExplicitNotOfferedGoesOn", utUseExplicitTLS, WithoutStartTLS, "", false, -1,
                     nullptr, nullptr},
        StartTLSCase{"ExplicitNotOfferedStopped", utUseExplicitTLS, WithoutStartTLS, "", false, 0,
                     "NotAvailable", "Start SSL negotiation command failed."},
        StartTLSCase{"ExplicitRefusedStops", utUseExplicitTLS, WithStartTLS, "NO not now", false,
                     -1, "NotAvailable", "Start SSL negotiation command failed."},
        StartTLSCase{"ExplicitRefusedGoesOnWhenAllowed", utUseExplicitTLS, WithStartTLS, "BAD no",
                     false, 1, nullptr, nullptr},
        StartTLSCase{"ExplicitHandshakeFailsStops", utUseExplicitTLS, WithStartTLS, "OK go", true,
                     -1, "HandShakeFailed", "SSL is not available on this server."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionRequireTLS, PreauthInTheClearIsRefused) {
  TIdIMAP4 client;
  ImapTranscript script(client, /*tlsCapable=*/true);
  client.SetUseTLS(utUseRequireTLS);
  // PREAUTH puts the session past the state in which STARTTLS is allowed, so the connection can no
  // longer be upgraded. It is dropped without a single command, LOGOUT included.
  script.Server("* PREAUTH welcome\r\n");
  ExpectRaises<EIdTLSClientTLSNotAvailable>([&] { client.OpenSession(true); },
                                            "Start SSL negotiation command failed.");
  EXPECT_TRUE(script.Sent().empty());
  EXPECT_FALSE(script.IO().Connected());
  EXPECT_EQ(client.SessionState, ssNonAuthenticated);
}

}  // namespace

namespace {

// Fails read (or write) number n of the whole session, for n = 1, 2, ... until the session
// succeeds: each failure must leave the connection closed and the client reset.
void FailEachStepInTurn(bool failWrites) {
  // Has no end condition: the loop leaves by the return once n is larger than the number of
  // operations, or by the assertion at the bottom.
  for (int n = 1;; ++n) {
    SCOPED_TRACE((failWrites ? "write " : "read ") + std::to_string(n));
    TIdIMAP4 client;
    ImapTranscript script(client);
    // Small chunks spread a reply over several reads, which gives more places to fail.
    script.ChunkSize(16);
    client.Username = u"joe";
    client.Password = u"secret";
    // The login's list comes only in the OK's brackets, so the session also contains a CAPABILITY
    // exchange and failures there are covered too.
    script.Server(Greeting)
        .Expect("C1 LOGIN \"joe\" \"secret\"", "C1 OK [CAPABILITY IMAP4rev1] done\r\n")
        .Expect("C2 CAPABILITY", "* CAPABILITY IMAP4rev1 IDLE\r\nC2 OK done\r\n")
        .Expect("C3 LOGOUT", "* BYE bye\r\nC3 OK done\r\n");
    int count = 0;
    auto fail = [&] {
      // Throws once, at operation n; later calls count past n and succeed, so the clean-up after
      // the failure is not disturbed again.
      if (++count == n) throw EIdSocketError(ECONNABORTED, u"Socket Error # 103\r\nfailed");
    };
    (failWrites ? script.IO().FailWrite : script.IO().FailRead) = fail;
    try {
      // Opening and closing are in one try block, because operation n may fall in either, and the
      // same end state is required for both.
      client.OpenSession(true);
      client.CloseSession(true);
      EXPECT_EQ(client.SessionState, ssNonAuthenticated);
      EXPECT_GT(n, 2) << "the session cannot succeed with an early failure";
      return;
    } catch (const EIdException& e) {
      // Either the injected error leaves, or a closed-connection error that took its place;
      // another class fails the test.
      EXPECT_TRUE(dynamic_cast<const EIdSocketError*>(&e) != nullptr ||
                  dynamic_cast<const EIdConnClosedGracefully*>(&e) != nullptr)
          << e.what();
    }
    EXPECT_FALSE(script.IO().Connected());
    EXPECT_EQ(client.SessionState, ssNonAuthenticated);
    EXPECT_TRUE(client.Capabilities().Empty());
    // A fatal assertion returns from this function, so a session that keeps failing cannot loop
    // for ever.
    ASSERT_LT(n, 200) << "the session never succeeded";
  }
}

TEST(SessionFailures, EveryReadFailingInTurnClosesCleanly) {
  FailEachStepInTurn(false);
}
TEST(SessionFailures, EveryWriteFailingInTurnClosesCleanly) {
  FailEachStepInTurn(true);
}

}  // namespace
