// The private Dovecot fixture itself, checked with a small Python socket peer so that it does
// not depend on the client library it serves.
#include "support/DovecotFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/Raised.h"

namespace {

using idtest::DovecotFixture;

// A minimal IMAP peer: connects (TLS with the given CA and name, or plain), prints every line it
// receives, sends each command with tags a1, a2, ... and waits for its tagged answer.
constexpr const char* kPeer = R"PY(
import socket, ssl, sys
mode, host, port, ca, name = sys.argv[1:6]
raw = socket.create_connection((host, int(port)), timeout=10)
if mode == 'tls':
    ctx = ssl.create_default_context(cafile=ca)
    raw = ctx.wrap_socket(raw, server_hostname=name)
f = raw.makefile('rb')
def line():
    text = f.readline()
    if not text:
        print('<closed>')
        sys.exit(0)
    print(text.decode('utf-8', 'replace').rstrip('\r\n'), flush=True)
    return text.decode('utf-8', 'replace')
line()
for i, cmd in enumerate(sys.argv[6:], 1):
    tag = 'a%d ' % i
    raw.sendall((tag + cmd + '\r\n').encode('utf-8'))
    while not line().startswith(tag):
        pass
)PY";

// One run of the peer script: its exit status and its output split into lines, without line
// endings.
struct Session {
  int exitStatus;
  std::vector<std::string> lines;
};

// Runs the peer script to its end and returns what it printed. Python's own error text is expected
// among the lines too, since tests search there for failed connections and certificate errors.
Session Talk(const std::string& mode, const std::string& host, int port, const std::string& ca,
             const std::string& name, const std::vector<std::string>& commands) {
  // The order must match the script, which unpacks five values from sys.argv[1:6] and takes the
  // commands from index 6 on. With -c, index 0 is "-c" itself, so mode lands at index 1.
  std::vector<std::string> argv{"python3", "-c", kPeer, mode, host, std::to_string(port), ca, name};
  argv.insert(argv.end(), commands.begin(), commands.end());
  DovecotFixture::ProcessResult r = DovecotFixture::RunProcess(argv);
  Session s{r.exitStatus, {}};
  std::istringstream in(r.output);
  for (std::string l; std::getline(in, l);) s.lines.push_back(l);
  return s;
}

bool HasLine(const Session& s, const std::string& line) {
  for (const std::string& l : s.lines) {
    if (l == line) return true;
  }
  return false;
}

bool HasLineContaining(const Session& s, const std::string& part) {
  for (const std::string& l : s.lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Used where the server appends varying text, such as timings, after a fixed start.
bool HasLineStartingWith(const Session& s, const std::string& prefix) {
  for (const std::string& l : s.lines) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string Dump(const Session& s) {
  std::string text = "exit " + std::to_string(s.exitStatus) + ", lines:\n";
  for (const std::string& l : s.lines) text += "  " + l + "\n";
  return text;
}

const char* const kGreeting =
    "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN "
    "AUTH=LOGIN] Dovecot (Debian) ready.";
// The password holds a quote and a backslash; in an IMAP quoted string both are escaped.
const char* const kLoginAlice = R"(LOGIN alice "pa\"ss\\wd")";

// The server starts in the first SetUp that finds none and is then shared, so messages added by
// one test remain for the next. The tests avoid clashes by adding to different users: alice in
// one, bob in another.
class DovecotFixtureTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    if (!server_) {
      DovecotFixture::Options options;
      options.users = {{"alice", R"(pa"ss\wd)"}, {"bob", "bobs secret"}};
      options.imapPort = 143;
      options.imapAddress = "127.0.0.2";
      server_ = std::make_unique<DovecotFixture>(options);
      server_->Start();
    }
  }

  // host is where the socket connects, while name is what the certificate is checked against, so
  // the two can differ.
  Session TalkTls(const std::vector<std::string>& commands, const std::string& host = "127.0.0.1",
                  const std::string& name = "localhost") {
    return Talk("tls", host, server_->Port(), server_->CaFile(), name, commands);
  }

  static std::unique_ptr<DovecotFixture> server_;
};

std::unique_ptr<DovecotFixture> DovecotFixtureTest::server_;

TEST_F(DovecotFixtureTest, LogsInAndSelectsTheAddedMessages) {
  server_->AddMessages("alice", 3);
  Session s = TalkTls({kLoginAlice, "SELECT INBOX", "LOGOUT"});
  SCOPED_TRACE(Dump(s));
  ASSERT_EQ(s.exitStatus, 0);
  ASSERT_FALSE(s.lines.empty());
  EXPECT_EQ(s.lines.front(), kGreeting);
  EXPECT_TRUE(HasLineStartingWith(s, "a1 OK [CAPABILITY IMAP4rev1 "));
  EXPECT_TRUE(HasLine(s, "* 3 EXISTS"));
  // No earlier session has selected this mailbox, so all three messages still count as recent.
  EXPECT_TRUE(HasLine(s, "* 3 RECENT"));
  EXPECT_TRUE(HasLineStartingWith(s, "a2 OK [READ-WRITE] Select completed"));
  EXPECT_TRUE(HasLine(s, "* BYE Logging out"));
  EXPECT_TRUE(HasLineStartingWith(s, "a3 OK Logout completed"));
}

TEST_F(DovecotFixtureTest, RefusesAWrongPassword) {
  // Only the case of the last letter differs from bob's password. The LOGOUT shows that the
  // connection survives the refusal.
  Session s = TalkTls({R"(LOGIN bob "bobs secreT")", "LOGOUT"});
  SCOPED_TRACE(Dump(s));
  // The script also exits with 0 when the server closes the connection early, so the expected
  // lines below carry the real proof.
  ASSERT_EQ(s.exitStatus, 0);
  EXPECT_TRUE(HasLine(s, "a1 NO [AUTHENTICATIONFAILED] Authentication failed."));
  EXPECT_TRUE(HasLine(s, "* BYE Logging out"));
}

// The server certificate must verify against the test CA under every name a test may connect to.
TEST_F(DovecotFixtureTest, CertificateVerifiesForTheLoopbackNames) {
  for (const char* name : {"localhost", "127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(name);
    Session s = TalkTls({"LOGOUT"}, "127.0.0.1", name);
    SCOPED_TRACE(Dump(s));
    EXPECT_EQ(s.exitStatus, 0);
    EXPECT_TRUE(HasLine(s, kGreeting));
  }
  Session wrong = TalkTls({"LOGOUT"}, "127.0.0.1", "imap.example.com");
  // The failed handshake raises an uncaught Python exception, which ends the script with a
  // non-zero status before any greeting is read.
  EXPECT_NE(wrong.exitStatus, 0) << Dump(wrong);
  EXPECT_TRUE(HasLineContaining(wrong, "Hostname mismatch")) << Dump(wrong);
}

TEST_F(DovecotFixtureTest, FillsOtherMailboxesWithFlags) {
  server_->AddMessages("bob", 2, "Archiv/Entwürfe", "SF");
  // Added after the two generated messages, so it becomes message 3 in the FETCH answers below.
  server_->AddMessage("bob", "Subject: Hand made\nFrom: a@example.com\n\nBody\n", "Archiv/Entwürfe",
                      "R");
  server_->AddMailbox("bob", "Leer");
  // On the wire the mailbox name is in modified UTF-7: ü is U+00FC, whose bytes 00 FC become "APw"
  // in base64, written as "&APw-".
  Session s = TalkTls({R"(LOGIN bob "bobs secret")", R"(LIST "" "*")",
                       R"(SELECT "Archiv/Entw&APw-rfe")", "FETCH 1:* (FLAGS)",
                       "FETCH 3 BODY.PEEK[HEADER.FIELDS (SUBJECT)]", "SELECT Leer", "LOGOUT"});
  SCOPED_TRACE(Dump(s));
  ASSERT_EQ(s.exitStatus, 0);
  // Archiv exists only as the parent of the mailbox created below it, so the server lists it as
  // not selectable.
  EXPECT_TRUE(HasLine(s, R"(* LIST (\Noselect \HasChildren) "/" Archiv)"));
  EXPECT_TRUE(HasLine(s, R"(* LIST (\HasNoChildren) "/" Archiv/Entw&APw-rfe)"));
  EXPECT_TRUE(HasLine(s, R"(* LIST (\HasNoChildren) "/" Leer)"));
  EXPECT_TRUE(HasLine(s, "* 3 EXISTS"));
  EXPECT_TRUE(HasLine(s, R"(* 1 FETCH (FLAGS (\Flagged \Seen \Recent)))"));
  EXPECT_TRUE(HasLine(s, R"(* 2 FETCH (FLAGS (\Flagged \Seen \Recent)))"));
  EXPECT_TRUE(HasLine(s, R"(* 3 FETCH (FLAGS (\Answered \Recent)))"));
  EXPECT_TRUE(HasLine(s, "Subject: Hand made"));
  EXPECT_TRUE(HasLine(s, "* 0 EXISTS"));
}

// On 127.0.0.2 the plain listener is not "secured" for a client on 127.0.0.1, so it demands
// STARTTLS before any login.
TEST_F(DovecotFixtureTest, PlainListenerRequiresStartTls) {
  // Plain mode ignores the CA and the name, but the empty strings must still be passed because the
  // script unpacks exactly five values.
  Session s = Talk("plain", server_->ImapAddress(), server_->ImapPort(), "", "", {kLoginAlice});
  SCOPED_TRACE(Dump(s));
  ASSERT_EQ(s.exitStatus, 0);
  EXPECT_TRUE(HasLine(s,
                      "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ "
                      "STARTTLS LOGINDISABLED] Dovecot (Debian) ready."));
  EXPECT_TRUE(HasLine(s,
                      "a1 NO [PRIVACYREQUIRED] Plaintext authentication disallowed on non-secure "
                      "(SSL/TLS) connections."));
}

// Stop() ends the server, removes the folder and puts back the SSL_CERT_FILE the process had.
TEST(DovecotFixtureLifetime, StopUndoesEverythingStartDid) {
  ID_REQUIRE_DOVECOT();
  // A known value set before the start lets the test tell restoring the variable from merely
  // removing it. The file need not exist, as nothing here opens it.
  setenv("SSL_CERT_FILE", "/before.pem", 1);
  DovecotFixture::Options options;
  options.port = 994;
  options.users = {{"carol", "c"}};
  DovecotFixture server(options);
  server.Start();
  // Both paths are copied while the server runs, so that the folder can still be checked by name
  // after Stop().
  const std::string dir = server.Dir();
  const std::string ca = server.CaFile();
  ASSERT_TRUE(std::filesystem::exists(ca));
  server.TrustCaForProcess();
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), ca);
  ASSERT_EQ(Talk("tls", "127.0.0.1", 994, ca, "localhost", {"LOGOUT"}).exitStatus, 0);

  server.Stop();
  EXPECT_FALSE(server.Running());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), "/before.pem");
  // Keeps the made-up path from reaching later tests in the same process.
  unsetenv("SSL_CERT_FILE");
  // With no commands the script would only connect and read the greeting, so the outcome depends
  // on the port alone.
  Session after = Talk("plain", "127.0.0.1", 994, "", "", {});
  EXPECT_TRUE(HasLineContaining(after, "ConnectionRefusedError")) << Dump(after);
  // A second Stop() on a stopped server must be harmless.
  EXPECT_NO_THROW(server.Stop());
}

TEST(DovecotFixtureLifetime, StartFailureReportsTheReason) {
  ID_REQUIRE_DOVECOT();
  DovecotFixture::Options options;
  options.port = 996;
  options.users = {{"dave", "has:colon"}};
  DovecotFixture server(options);
  // The failure has to surface as an exception from Start() that carries the script's own message,
  // and afterwards the object must look as if it had never started.
  const std::string error = RaisedMessage<std::runtime_error>([&] { server.Start(); });
  EXPECT_NE(error.find("dovecot.sh: a password may not contain ':' or a line break (user dave)"),
            std::string::npos)
      << error;
  EXPECT_FALSE(server.Running());
  EXPECT_TRUE(server.Dir().empty());
}

}  // namespace
