// The example program examples/count_messages against the private Dovecot: what it prints on
// standard output and standard error, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "IdVersion.h"
#include "support/DovecotFixture.h"

using idtest::DovecotFixture;

extern char** environ;

namespace {

struct ExampleRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the example with the arguments, input on its standard input, and collects its two
// outputs separately (through files, so neither can block the other). env holds NAME=VALUE
// entries that replace the inherited ones of the same names.
ExampleRun RunExample(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::string>& env = {}) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "count-example-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = pattern;
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  std::ofstream(dir / "in", std::ios::binary) << input;

  std::vector<std::string> argv{ID_INBOX_COUNT};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envPointers;
  for (std::string& e : envCopy) envPointers.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& mine : env) {
      replaced |= entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    }
    if (!replaced) envPointers.push_back(*e);
  }
  envPointers.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir / "out"),
          ReadFile(dir / "err")};
}

class CountExample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.port = 10993;  // any port: the example takes it as an argument
    options.users = {{"alice", "secret"}};
    options.oauth2Tokens = {{"ya29.alice-valid", "alice", "active"},
                            {"ya29.alice-revoked", "alice", "revoked"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->AddMessages("alice", 3);
    server_->AddMessages("alice", 2, "Entwürfe");
    server_->TrustCaForProcess();  // inherited by the example through the environment
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  static std::unique_ptr<DovecotFixture> server_;
};

std::unique_ptr<DovecotFixture> CountExample::server_;

TEST_F(CountExample, PrintsTheCountOfTheMailbox) {
  struct Row {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } rows[] = {
      {{"localhost", "10993", "alice"}, "secret\n", "3\n"},
      {{"127.0.0.1", "10993", "alice", "INBOX"}, "secret", "3\n"},
      // The client encodes the name; Dovecot keeps it as "Entw&APw-rfe".
      {{"localhost", "10993", "alice", "Entwürfe"}, "secret\r\n", "2\n"},
      {{"--auth", "login", "localhost", "10993", "alice"}, "secret\n", "3\n"},
      {{"--auth=plain", "localhost", "10993", "alice"}, "secret\n", "3\n"},
      // As a token helper's output arrives on a pipe.
      {{"--auth", "xoauth2", "localhost", "10993", "alice"}, "ya29.alice-valid\n", "3\n"},
      {{"localhost", "10993", "alice", "--auth", "oauthbearer"}, "ya29.alice-valid", "3\n"},
      {{"--auth", "oauthbearer", "--", "localhost", "10993", "alice", "Entwürfe"},
       "ya29.alice-valid\r\n",
       "2\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front() + " ... " + row.args.back());
    const ExampleRun run = RunExample(row.args, row.input);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(CountExample, ExitStatusTellsTheKindOfFailureAndTheMessageEndsInOneLF) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int exitStatus;
    std::string err;  // exact, or the beginning when prefix is set
    bool prefix = false;
    std::vector<std::string> env = {};
  } rows[] = {
      {"refused connection",
       {"localhost", "10994", "alice"},
       "secret\n",
       3,
       "Socket Error # 111\nConnection refused\n"},
      {"certificate not trusted",
       {"localhost", "10993", "alice"},
       "secret\n",
       3,
       "Error connecting with SSL.\n",
       true,
       {"SSL_CERT_FILE=/dev/null"}},
      {"wrong password",
       {"localhost", "10993", "alice"},
       "wrong\n",
       4,
       "[AUTHENTICATIONFAILED] Authentication failed.\n"},
      {"wrong password, PLAIN",
       {"--auth", "plain", "localhost", "10993", "alice"},
       "wrong\n",
       4,
       "[AUTHENTICATIONFAILED] Authentication failed.\n"},
      {"revoked token, XOAUTH2",
       {"--auth", "xoauth2", "localhost", "10993", "alice"},
       "ya29.alice-revoked\n",
       4,
       "[AUTHENTICATIONFAILED] Authentication failed.\nToken refused, status: 401\n"},
      {"revoked token, OAUTHBEARER",
       {"--auth", "oauthbearer", "localhost", "10993", "alice"},
       "ya29.alice-revoked\n",
       4,
       "[AUTHENTICATIONFAILED] Authentication failed.\nToken refused, status: invalid_token\n"},
      {"token that cannot be sent",
       {"--auth", "xoauth2", "localhost", "10993", "alice"},
       "ya29 alice\n",
       4,
       "The access token holds a character that a bearer token cannot hold.\n"},
      {"missing mailbox",
       {"localhost", "10993", "alice", "Nope"},
       "secret\n",
       5,
       "Mailbox doesn't exist: Nope (",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ExampleRun run = RunExample(row.args, row.input, row.env);
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(run.out, "");
    if (row.prefix) {
      EXPECT_EQ(run.err.rfind(row.err, 0), 0u) << run.err;
      EXPECT_EQ(run.err.find('\r'), std::string::npos) << run.err;
      ASSERT_GE(run.err.size(), 2u);
      EXPECT_EQ(run.err.back(), '\n');
      EXPECT_NE(run.err[run.err.size() - 2], '\n') << run.err;
    } else {
      EXPECT_EQ(run.err, row.err);
    }
    EXPECT_EQ(run.err.find("ya29.alice"), std::string::npos) << "a token in the error";
  }
}

TEST_F(CountExample, EmptyStandardInputIsAnErrorAndNoLoginIsTried) {
  // Port 10994 has no server: an attempt to connect would show as a socket error instead.
  struct Row {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } rows[] = {
      {{"localhost", "10994", "alice"}, "", "No password on standard input.\n"},
      {{"localhost", "10994", "alice"}, "\n", "No password on standard input.\n"},
      {{"--auth", "plain", "localhost", "10994", "alice"},
       "\r\n",
       "No password on standard input.\n"},
      {{"--auth", "xoauth2", "localhost", "10994", "alice"}, "", "No token on standard input.\n"},
      {{"--auth", "oauthbearer", "localhost", "10994", "alice"},
       "\n",
       "No token on standard input.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    const ExampleRun run = RunExample(row.args, row.input);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
}

TEST_F(CountExample, WrongArgumentsExitWithTwo) {
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"localhost", "10993"},
      {"localhost", "0", "alice"},
      {"localhost", "http", "alice"},
      {"--auth", "cram-md5", "localhost", "10993", "alice"},
      {"--auth"},
      {"--password", "secret", "localhost", "10993", "alice"},
  };
  for (const std::vector<std::string>& args : rows) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    const ExampleRun run = RunExample(args, "secret\n");
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: count_messages [--auth METHOD] HOST PORT USER [MAILBOX]"),
              std::string::npos)
        << run.err;
  }
}

TEST_F(CountExample, HelpAndVersion) {
  const ExampleRun help = RunExample({"--help"}, "");
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "");
  for (const char* part :
       {"--auth METHOD", "xoauth2", "oauthbearer", "Exit status:", "  3  connection or TLS failure",
        "  5  the server refused the mailbox"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const ExampleRun version = RunExample({"--version"}, "");
  EXPECT_EQ(version.exitStatus, 0);
  // The library's version from the build, then the TLS library's.
  const std::string start = std::string("count_messages ") + INBOXCOUNTER_VERSION + " (";
  EXPECT_EQ(version.out.rfind(start, 0), 0u) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
  EXPECT_EQ(version.err, "");
}

TEST_F(CountExample, TakesNoPasswordOnTheCommandLine) {
  const ExampleRun run = RunExample({"localhost", "10993", "alice", "INBOX", "secret"}, "");
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("the password is read from standard input"), std::string::npos);
}

}  // namespace
