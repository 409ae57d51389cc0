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
#include <vector>

#include "support/DovecotFixture.h"

using idtest::DovecotFixture;

// Passed to posix_spawn so that the child gets this process's variables, including the CA setting
// made in SetUpTestSuite.
extern char** environ;

namespace {

// An exitStatus of -1 means the program did not exit normally, for example because a signal ended
// it.
struct ExampleRun {
  int exitStatus = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps line endings as written, so tests can tell "\r\n" from "\n". A file that
// cannot be opened yields an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the example with the arguments, input on its standard input, and collects its two
// outputs separately (through files, so neither can block the other).
ExampleRun RunExample(const std::vector<std::string>& args, const std::string& input) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "count-example-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the path is copied into dir only after the
  // call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = pattern;
  // Deletes the folder on every way out, including the throws below. On the normal path the return
  // value has already read both output files by then.
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  // The temporary stream closes at the end of this statement, so the input is fully on disk before
  // the child opens it.
  std::ofstream(dir / "in", std::ios::binary) << input;

  std::vector<std::string> argv{ID_COUNT_EXAMPLE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // These pointers refer to the strings inside argv, so argv must be complete first and must not
  // change until the spawn.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  // No PATH search takes place, so the first argument has to be a usable path. The error comes
  // back as the return value, not through errno.
  const int rc = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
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
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->AddMessages("alice", 3);
    server_->AddMessages("alice", 2, "Entwürfe");
    server_->TrustCaForProcess();  // inherited by the example through the environment
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  // One server and its mailboxes serve all tests of the suite; it stays null when Dovecot is not
  // available.
  static std::unique_ptr<DovecotFixture> server_;
};

std::unique_ptr<DovecotFixture> CountExample::server_;

TEST_F(CountExample, PrintsTheCountOfTheMailbox) {
  // The rows end the password with a line feed, with nothing and with CR LF, and each form must
  // log in. Leaving out the mailbox gives the same count as naming INBOX.
  struct Row {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } rows[] = {
      {{"localhost", "10993", "alice"}, "secret\n", "3\n"},
      {{"127.0.0.1", "10993", "alice", "INBOX"}, "secret", "3\n"},
      // The client encodes the name; Dovecot keeps it as "Entw&APw-rfe".
      {{"localhost", "10993", "alice", "Entwürfe"}, "secret\r\n", "2\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    const ExampleRun run = RunExample(row.args, row.input);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(CountExample, FailureExitsNonZeroWithTheMessageOnStandardError) {
  const ExampleRun wrong = RunExample({"localhost", "10993", "alice"}, "wrong\n");
  EXPECT_EQ(wrong.exitStatus, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "[AUTHENTICATIONFAILED] Authentication failed.\r\n");

  const ExampleRun missing = RunExample({"localhost", "10993", "alice", "Nope"}, "secret\n");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.out, "");
  // Searching backwards from position 0 makes this a prefix test, so the text after the
  // parenthesis is left open.
  EXPECT_EQ(missing.err.rfind("Mailbox doesn't exist: Nope (", 0), 0u) << missing.err;

  // The server listens on 10993, so this neighbouring port refuses the connection; 111 is the
  // Linux number for that error.
  const ExampleRun refused = RunExample({"localhost", "10994", "alice"}, "secret\n");
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, "Socket Error # 111\r\nConnection refused\n");
}

TEST_F(CountExample, TakesNoPasswordOnTheCommandLine) {
  const ExampleRun run = RunExample({"localhost", "10993", "alice", "INBOX", "secret"}, "");
  // Status 2 sets wrong usage apart from the status 1 of a failed run.
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("the password is read from standard input"), std::string::npos);
}

}  // namespace
