// A private Dovecot instance for the real-server tests, the demo and the benchmarks.
//
// The fixture drives scripts/dovecot.sh: Start() makes a folder under /tmp and writes a test CA,
// a server certificate for localhost and 127.0.0.1, the configuration and the users into it, then
// starts the server and waits until it accepts connections. The destructor stops the server and
// removes the folder, also when a test failed. The default port is 993: before the first server
// starts, the test process moves into a private network namespace of its own (PrivateNetwork.h),
// so test processes running side by side each have their own port 993.
//
//   idtest::DovecotFixture server({.users = {{"alice", "secret"}}});
//   server.Start();
//   server.AddMessages("alice", 3);
//   server.TrustCaForProcess();   // the client now trusts the test CA
//
// Starting needs the dovecot binary (scripts/setup.sh installs dovecot-imapd) and that private
// network: as root, or as any user where the kernel lets unprivileged users make user namespaces;
// then Dovecot runs entirely as that user. Where either is missing, tests use ID_REQUIRE_DOVECOT()
// below: it skips with the reason on a developer's machine and fails with it when the
// environment variable CI is "true".
#pragma once

#include <string>
#include <vector>

namespace idtest {

class DovecotFixture {
 public:
  struct User {
    std::string name;
    std::string password;  // any text without ':' or a line break; '"' and '\' are fine
  };

  // A token the introspection endpoint knows: "active" for USER, "revoked" (inactive), or
  // "unavailable" (the endpoint answers 503, so the server cannot check it).
  struct OAuth2Token {
    std::string token;  // RFC 6750 characters
    std::string user;
    std::string state = "active";
  };

  struct Options {
    std::string address = "127.0.0.1";  // implicit TLS listener
    int port = 993;
    int imapPort = 0;         // plain listener for STARTTLS; 0: none
    std::string imapAddress;  // empty: same as address. Use 127.0.0.2 for strict STARTTLS:
                              // Dovecot treats a connection from its own address as secured
    std::vector<User> users;
    int authFailureDelaySecs = 0;  // Dovecot answers a failed login after about 0.5 s at 0
    bool authPenalty = false;      // Dovecot's extra delay for logins after a failure
    bool keepDir = false;          // keep the folder after Stop() (also: ID_DOVECOT_KEEP=1)
    // OAuth 2.0 bearer tokens the server takes (XOAUTH2, OAUTHBEARER); none: PLAIN and LOGIN only.
    std::vector<OAuth2Token> oauth2Tokens;
    // Lines added at the end of the configuration, such as "imap_capability = IMAP4rev1 IDLE"
    // (which replaces the list the server offers after login).
    std::vector<std::string> settings;
  };

  // The output and exit status of a finished process.
  struct ProcessResult {
    int exitStatus = -1;  // -1 when it did not exit normally
    std::string output;   // standard output and standard error, interleaved
  };

  DovecotFixture();
  explicit DovecotFixture(Options options);
  ~DovecotFixture();
  DovecotFixture(const DovecotFixture&) = delete;
  DovecotFixture& operator=(const DovecotFixture&) = delete;

  // Makes the folder and starts the server. Throws std::runtime_error with the script's output
  // (which ends with the server's log) when it does not come up; the folder is removed then.
  void Start();
  // Stops the server and removes the folder (unless kept). Safe to call twice. Throws
  // std::runtime_error when the server had to be killed.
  void Stop();
  bool Running() const { return running_; }

  // Writes COUNT small text messages ("Subject: Test message N", N from 1) into the mailbox,
  // created if missing. FLAGS are Maildir letters: D draft, F flagged, R answered, S seen,
  // T deleted. A mailbox name is UTF-8 with "/" between levels; "INBOX" is the inbox.
  void AddMessages(const std::string& user, int count, const std::string& mailbox = "INBOX",
                   const std::string& flags = "");
  // Adds one message from a file (RFC 822 text, as it is).
  void AddFile(const std::string& user, const std::string& file,
               const std::string& mailbox = "INBOX", const std::string& flags = "");
  // Adds one message given as text (written to a file in the folder first).
  void AddMessage(const std::string& user, const std::string& text,
                  const std::string& mailbox = "INBOX", const std::string& flags = "");
  // Creates an empty mailbox.
  void AddMailbox(const std::string& user, const std::string& mailbox);

  // Sets SSL_CERT_FILE to CaFile() for this process, so that OpenSSL's default verify paths
  // trust the test CA. Stop() puts back the previous value.
  void TrustCaForProcess();

  const std::string& Dir() const { return dir_; }  // empty before Start()
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  std::string LogFile() const { return dir_ + "/dovecot.log"; }
  // The introspection endpoint's log: one line per request, "METHOD PATH TOKEN -> STATUS".
  std::string OAuth2LogFile() const { return dir_ + "/oauth2.log"; }
  const std::string& Address() const { return options_.address; }
  int Port() const { return options_.port; }
  const std::string& ImapAddress() const;
  int ImapPort() const { return options_.imapPort; }

  // True when this machine can run the fixture: the dovecot binary is present and the process
  // is in its private network (the first call moves it there; see PrivateNetwork::Enter()).
  static bool Available();
  // Why the fixture cannot run here, or empty when it can. Enters the private network too.
  static std::string UnavailableReason();
  // True when the environment variable CI is "true" (also "1" or "yes"): then real-server tests
  // must run and fail instead of skipping.
  static bool MustRun();
  // scripts/dovecot.sh in the source tree.
  static std::string ScriptPath();
  // Runs ARGV[0] (looked up in PATH) with the arguments, no shell involved, and waits for it.
  static ProcessResult RunProcess(const std::vector<std::string>& argv);

 private:
  void RunScript(const std::vector<std::string>& args) const;
  void RequireRunning(const char* operation) const;
  void RestoreCertFile();

  Options options_;
  std::string dir_;
  bool running_ = false;
  bool certFileSet_ = false;
  bool hadCertFile_ = false;
  std::string previousCertFile_;
  int messageFiles_ = 0;
};

}  // namespace idtest

// In a test body or SetUp(): skips the test when the fixture cannot run on this machine, or
// fails it when MustRun(). Needs <gtest/gtest.h>.
#define ID_REQUIRE_DOVECOT()                                                           \
  do {                                                                                 \
    const std::string idDovecotReason = ::idtest::DovecotFixture::UnavailableReason(); \
    if (!idDovecotReason.empty()) {                                                    \
      if (::idtest::DovecotFixture::MustRun()) {                                       \
        FAIL() << "CI=true, so the real-server tests must run: " << idDovecotReason;   \
      }                                                                                \
      GTEST_SKIP() << "no private Dovecot here: " << idDovecotReason;                  \
    }                                                                                  \
  } while (false)
