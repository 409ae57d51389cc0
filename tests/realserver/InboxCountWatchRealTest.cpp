// inbox-count --watch against the private Dovecot the way a status bar runs it: a cap of
// connections on a server without NOTIFY, a bar that closes the pipe it reads, and a keyring
// still locked at the first login. Each case starts a server of its own (each runs in a process
// and network of its own under ctest); Dovecot's own log and its processes say what the server
// saw.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DovecotFixture.h"
#include "support/Json.h"
#include "support/PlainImapPeer.h"
#include "support/ToolRun.h"

using idtest::DovecotFixture;
using idtest::Json;
using idtest::RunningTool;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

namespace fs = std::filesystem;

constexpr int kTlsPort = 993;    // Dovecot's implicit TLS listener, the tool's
constexpr int kPlainPort = 143;  // Dovecot's plain listener, the peer's
const std::string kServerName = "localhost:993";

// Dovecot's list after login without NOTIFY.
const char* const kWithoutNotify =
    "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT NAMESPACE UIDPLUS "
    "LIST-EXTENDED CONDSTORE ESEARCH LIST-STATUS MOVE LITERAL+";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The lines of the text that hold both parts.
size_t LinesWith(const std::string& text, const std::string& first, const std::string& second) {
  std::istringstream lines(text);
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) ++count;
  }
  return count;
}

// The process ids of the children of `parent` whose command name is `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (proc != nullptr) {
    const dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) break;
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + pid + "/status");
    std::string line, comm;
    pid_t ppid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("Name:\t", 0) == 0) comm = line.substr(6);
      if (line.rfind("PPid:\t", 0) == 0) ppid = std::stoi(line.substr(6));
    }
    if (ppid == parent && comm == name) found.push_back(std::stoi(pid));
  }
  return found;
}

std::string Message(const std::string& subject) {
  return "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
         "\r\n\r\nHello.\r\n";
}

class InboxCountWatchReal : public ::testing::Test {
 protected:
  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  // alice's INBOX holds three messages, two of them unseen.
  void StartServer(std::vector<std::string> settings = {}) {
    DovecotFixture::Options options;
    options.port = kTlsPort;
    options.imapPort = kPlainPort;
    options.users = {{"alice", "secret"}};
    options.settings = std::move(settings);
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->AddMessages("alice", 2);
    server_->AddMessages("alice", 1, "INBOX", "S");
    server_->TrustCaForProcess();  // inherited by the tool through the environment
  }

  std::unique_ptr<RunningTool> Start(std::vector<std::string> args, std::string input = "secret\n",
                                     std::vector<int> ignored = {}) {
    args.insert(args.begin(), ID_INBOX_COUNT);
    return std::make_unique<RunningTool>(RunningTool::Launch{
        .args = std::move(args), .input = std::move(input), .ignored = ignored});
  }

  // The imap processes of the server, one for each logged-in session.
  std::vector<pid_t> Sessions() const {
    pid_t master = 0;
    std::ifstream(server_->Dir() + "/dovecot.pid") >> master;
    EXPECT_GT(master, 0);
    return master > 0 ? ChildrenNamed(master, "imap") : std::vector<pid_t>{};
  }

  PlainImapPeer& Peer() {
    if (!peer_) {
      peer_ = std::make_unique<PlainImapPeer>(server_->ImapAddress(), kPlainPort);
      peer_->Command("LOGIN alice secret");
    }
    return *peer_;
  }

  std::string Log() const { return ReadFile(server_->LogFile()); }

  std::unique_ptr<DovecotFixture> server_;
  std::unique_ptr<PlainImapPeer> peer_;
};

// The latest figures of each mailbox, as the JSON lines give them.
class Figures {
 public:
  void Take(const std::string& line) {
    const Json v = Json::Parse(line);
    Entry& e = entries_[v["mailbox"].AsString()];
    e.stale = v["stale"].AsBool();
    if (!e.stale) e.messages = v["messages"].AsInt();
  }
  // Whether every mailbox named is fresh with its count of messages.
  bool Are(const std::map<std::string, int64_t>& messages) const {
    for (const auto& [mailbox, count] : messages) {
      const auto found = entries_.find(mailbox);
      if (found == entries_.end() || found->second.stale || found->second.messages != count) {
        return false;
      }
    }
    return true;
  }

 private:
  struct Entry {
    bool stale = true;
    int64_t messages = -1;
  };
  std::map<std::string, Entry> entries_;
};

// --connections 2 with six mailboxes on a server without NOTIFY: two sessions on the server
// (INBOX's and Work's, idling), the four other mailboxes read by STATUS every --interval, and
// a delivery to each of the six printed fresh.
TEST_F(InboxCountWatchReal, ConnectionCapOfTwoPollsTheOtherMailboxes) {
  StartServer({kWithoutNotify});
  const std::vector<std::string> mailboxes{"INBOX", "Work", "Box2", "Box3", "Box4", "Box5"};
  std::map<std::string, int64_t> expected{{"INBOX", 3}};
  for (size_t i = 1; i < mailboxes.size(); ++i) {
    server_->AddMessages("alice", 1, mailboxes[i]);
    expected[mailboxes[i]] = 1;
  }
  std::vector<std::string> args{
      "--watch",    "--format", "json",      "--connections",          "2",
      "--interval", "1",        "localhost", std::to_string(kTlsPort), "alice"};
  args.insert(args.end(), mailboxes.begin(), mailboxes.end());
  std::unique_ptr<RunningTool> tool = Start(args);
  Figures figures;
  const auto reaches = [&](const std::string& line) {
    figures.Take(line);
    return figures.Are(expected);
  };
  ASSERT_TRUE(tool->LineWhere(reaches, seconds(30))) << tool->Out() << tool->Err();
  // Both sessions idle before the first delivery, and no more are made.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(Sessions().size(), 2u);
  for (auto mailbox = mailboxes.rbegin(); mailbox != mailboxes.rend(); ++mailbox) {
    SCOPED_TRACE(*mailbox);
    Peer().Append(*mailbox, Message("New in " + *mailbox));
    ++expected[*mailbox];
    ASSERT_TRUE(tool->LineWhere(reaches, seconds(30))) << tool->Out() << tool->Err();
  }
  EXPECT_EQ(Sessions().size(), 3u) << "the watch's two sessions and the peer's";
  EXPECT_EQ(tool->Stop(seconds(10)), 0) << tool->Err();
  EXPECT_EQ(Occurrences(Log(), "Login: user=<alice>"), 3u) << Log();
}

// A bar that ends closes the pipe it reads, and leaves SIGPIPE ignored or not: with nothing to
// print (the session idling), the watch notices by itself, ends its session with LOGOUT, which
// Dovecot logs as "Disconnected: Logged out" (a close without it as "Disconnected: Connection
// closed"), and exits with status 1.
// The bound only catches a hang; the promise is a second or two.
TEST_F(InboxCountWatchReal, WatchEndsWithLogoutWhenItsOutputIsClosed) {
  StartServer();
  const struct {
    const char* name;
    std::vector<int> ignored;
  } rows[] = {{"SIGPIPE ignored", {SIGPIPE}}, {"SIGPIPE default", {}}};
  size_t ended = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<RunningTool> tool =
        Start({"--watch", "--format", "json", "localhost", std::to_string(kTlsPort), "alice"},
              "secret\n", row.ignored);
    ASSERT_TRUE(tool->NextLine()) << tool->Err();
    std::this_thread::sleep_for(milliseconds(500));
    tool->CloseOutput();
    EXPECT_EQ(tool->Exit(seconds(10)), 1) << "inbox-count outlived its output: " << tool->Err();
    EXPECT_EQ(tool->Err(), "inbox-count: standard output was closed; the watch has ended.\n");
    ++ended;
    // Dovecot writes its line once the session's process is done with it.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (Occurrences(Log(), "Logged out") < ended &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(Occurrences(Log(), "Logged out"), ended) << Log();
    EXPECT_EQ(LinesWith(Log(), "imap(alice)", "Disconnected: Connection closed"), 0u) << Log();
  }
}

// A password command that fails at its first run (a keyring still locked at login): the first
// line is stale with the command's failure as the reason and no figures, no login is tried
// while it fails, and the next run's password gives fresh figures.
TEST_F(InboxCountWatchReal, PasswordCommandThatFailsFirstIsStaleThenFresh) {
  StartServer();
  const fs::path dir = fs::path(server_->Dir()) / "keyring";
  fs::create_directory(dir);
  std::ofstream(dir / "password") << "secret\n";
  // Counts its runs in a file; fails the first, then prints the password from a file, so that
  // the command's text, which its failure names, does not hold it.
  const std::string command = "n=$(cat '" + (dir / "runs").string() +
                              "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                              (dir / "runs").string() +
                              "'; if [ $n -le 1 ]; then echo 'keyring locked' >&2; exit 1; fi; "
                              "cat '" +
                              (dir / "password").string() + "'";
  std::unique_ptr<RunningTool> tool =
      Start({"--watch", "--format", "json", "--password-command", command, "localhost",
             std::to_string(kTlsPort), "alice"},
            "");
  const std::optional<std::string> first = tool->NextLine();
  ASSERT_TRUE(first) << tool->Err();
  const Json stale = Json::Parse(*first);
  EXPECT_TRUE(stale["stale"].AsBool()) << *first;
  EXPECT_TRUE(stale["messages"].IsNull()) << *first;
  EXPECT_EQ(stale["error"].AsString(),
            kServerName + ": the password command \"" + command + "\" failed with exit status 1")
      << *first;
  const std::optional<std::string> fresh = tool->LineWhere(
      [](const std::string& line) { return !Json::Parse(line)["stale"].AsBool(); }, seconds(30));
  ASSERT_TRUE(fresh) << tool->Out() << tool->Err();
  const Json figures = Json::Parse(*fresh);
  EXPECT_EQ(figures["messages"].AsInt(), 3) << *fresh;
  EXPECT_EQ(figures["unseen"].AsInt(), 2) << *fresh;
  EXPECT_EQ(ReadFile((dir / "runs").string()), "2\n");
  EXPECT_EQ(tool->Stop(seconds(10)), 0) << tool->Err();
  EXPECT_EQ(Occurrences(Log(), "Login: user=<alice>"), 1u) << Log();
  EXPECT_EQ(Occurrences(Log(), "auth failed"), 0u) << Log();
  EXPECT_EQ(Occurrences(tool->Err(), "keyring locked\n"), 1u) << tool->Err();
}

}  // namespace
