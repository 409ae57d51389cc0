// inbox-count against the private Dovecot: what it prints on standard output and standard error,
// its exit status, what it says on the wire (through a recording proxy), and the watch seeing a
// second session's APPEND, a lost connection and SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "IdVersion.h"
#include "Protocols/IdIMAP4.h"
#include "platform/tls/IdSSLOpenSSL.h"
#include "support/DovecotFixture.h"
#include "support/FullListener.h"
#include "support/Json.h"
#include "support/TlsRecordingProxy.h"
#include "support/ToolRun.h"

using idtest::DovecotFixture;
using idtest::Json;
using idtest::ToolRun;

namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so a CR or a missing last LF in the tool's output stays visible to the
// comparisons. A file that cannot be opened gives an empty string, not an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder under /tmp for one test, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the six X's in place and creates the folder in the same step, so it needs a
  // writable buffer and the name is only known afterwards. That is why path_ is set from pattern
  // after the call and not before.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "inbox-count-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Files that a tool still writes here would vanish under it, so a process using the folder has
  // to be waited for first. RunTool and WatchingTool both do so.
  ~TempDir() { fs::remove_all(path_); }
  // A copy would remove the same folder a second time, and the first of the two to go would take
  // it from the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // Gives a string, not a path, since Spawn and the tool's argument lists take strings. The name
  // is joined as it is; no file is created.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs inbox-count to its end with input on its standard input and collects its two outputs
// separately. env holds NAME=VALUE entries that replace the inherited ones of the same names. The
// deadline only catches a hang.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{ID_INBOX_COUNT};
  argv.insert(argv.end(), args.begin(), args.end());
  return idtest::RunToEnd(argv, input, env, std::chrono::seconds(120));
}

// inbox-count --watch running in the background: its standard output read line by line as it
// comes, SIGTERM to end it. Killed and waited for if a test leaves it running.
class WatchingTool {
 public:
  WatchingTool(const std::vector<std::string>& args, const std::string& input)
      : tool_(Launch(args, input)) {}

  // The next line without its LF; nothing at the end of the output, or when none comes within a
  // minute (a guard against a hang, not a measure).
  std::optional<std::string> NextLine() { return tool_.NextLine(kBound); }
  // Lines until one for which done gives true (that one included), or nothing when the output
  // ends first.
  template <class Done>
  std::optional<std::vector<std::string>> LinesUntil(Done done) {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = NextLine()) {
      lines.push_back(*line);
      if (done(*line)) return lines;
    }
    return std::nullopt;
  }
  // Sends the signal and gives the exit status (-1 when it did not exit by itself).
  int Signal(int signal) {
    tool_.Signal(signal);
    return tool_.Exit(kBound);
  }
  // Waits for the exit by itself.
  int Exit() { return tool_.Exit(kBound); }
  std::string Err() const { return tool_.Err(); }

 private:
  static constexpr std::chrono::seconds kBound{60};
  static idtest::RunningTool::Launch Launch(const std::vector<std::string>& args,
                                            const std::string& input) {
    std::vector<std::string> argv{ID_INBOX_COUNT};
    argv.insert(argv.end(), args.begin(), args.end());
    return {.args = std::move(argv), .input = input};
  }
  idtest::RunningTool tool_;
};

// The second word of each line: the command of a client line ("C3 STATUS ..." gives STATUS).
std::vector<std::string> Commands(const std::vector<std::string>& lines) {
  // Gives one entry for a line, in the order sent, so a test can compare the whole conversation
  // with a list of commands.
  std::vector<std::string> commands;
  for (const std::string& line : lines) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
      // A line without a space has no tag in front, so it is taken whole.
      commands.push_back(line);  // DONE
      continue;
    }
    const size_t end = line.find(' ', space + 1);
    // In "C3 STATUS INBOX" the spaces are at 2 and 9, so this takes 9 - 2 - 1 = 6 characters from
    // position 3: STATUS. In "C4 LOGOUT" there is no second space, and npos as the length takes
    // the rest of the line.
    commands.push_back(line.substr(space + 1, end == std::string::npos ? end : end - space - 1));
  }
  return commands;
}

// The ports are fixed, so two runs of these tests on one machine at the same time would collide.
// The polling suite further down has its own three numbers for the same reason.
constexpr int kPort = 10993;       // Dovecot, implicit TLS
constexpr int kImapPort = 10143;   // Dovecot, plain: the proxy's upstream
constexpr int kProxyPort = 11993;  // the recording proxy, implicit TLS
// Text forms for the tool's argument lists and the expected messages. They stand after the numbers
// and before the tests that use them.
const std::string kPortText = std::to_string(kPort);
const std::string kProxyPortText = std::to_string(kProxyPort);

// A message with two attachments of the given names, each holding its own name in base64.
std::string WithAttachments(const std::string& first, const std::string& second) {
  // Multipart text with the boundary "b". The first part is plain text and no attachment, so a
  // message yields two files, not three.
  std::string text =
      "From: ann@example.org\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nTwo files.\r\n";
  // The "=" at the end of the body is a quoted-printable soft line break: it cancels the line end
  // after it. The decoded file is therefore exactly "data of b.txt" for the name b.txt, with no
  // line end, and the test compares it that way.
  for (const std::string& name : {first, second}) {
    text +=
        "--b\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"" +
        name + "\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\ndata of " + name +
        "=\r\n\r\n";
  }
  return text + "--b--\r\n";
}

// Runs the tool against one server shared by all the tests of the suite. Nothing resets the
// mailboxes between tests, so a test that changes one must use a user whose counts no other test
// relies on.
class InboxCountTool : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Without Dovecot it returns early and server_
  // stays null, so the check in SetUp has to keep the tests from touching it.
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.port = kPort;  // any port: the tool takes it as an argument
    options.imapPort = kImapPort;
    // alice's mailboxes stay as they are; each watch case changes a mailbox of its own user.
    options.users = {{"alice", "secret"}, {"bob", "pw-bob"},   {"carol", "pw-carol"},
                     {"dave", "pw-dave"}, {"erin", "pw-erin"}, {"frank", "pw-frank"}};
    options.oauth2Tokens = {{"ya29.alice-valid", "alice", "active"},
                            {"ya29.alice-revoked", "alice", "revoked"}};
    // Port, users and tokens are read from options here, so they must be set before this line, and
    // the messages can only be added once the server has been started.
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    // These calls set the figures that the tests expect: INBOX 3 messages, all unseen; Entwürfe 2
    // unseen; Work one seen ("S") and one unseen; Read 2 seen. A change here has to be carried
    // into the expected tables and JSON values.
    server_->AddMessages("alice", 3);
    server_->AddMessages("alice", 2, "Entwürfe");
    server_->AddMessages("alice", 1, "Work", "S");
    server_->AddMessages("alice", 1, "Work");
    server_->AddMessages("alice", 2, "Read", "S");
    // The order matters: this becomes message 1 of Files and the next one message 2. Both carry a
    // b.txt, which makes the second one collide when the attachments are saved into one folder.
    server_->AddMessage("alice", WithAttachments("../a.txt", "b.txt"), "Files");
    server_->AddMessage("alice", WithAttachments("/tmp/c.txt", "b.txt"), "Files");
    // Gives these users 3 messages with 2 unseen, so that the count of messages and the count of
    // unseen ones differ and cannot be mistaken for each other in the watch tests.
    for (const char* user : {"bob", "carol", "dave", "erin", "frank"}) {
      server_->AddMessages(user, 2);
      server_->AddMessages(user, 1, "INBOX", "S");
    }
    server_->TrustCaForProcess();  // inherited by the tool through the environment
  }
  // Destroys the fixture when the last test of the suite is done, and does nothing when it was
  // never created.
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  // A recording proxy in front of the server's plain listener, on kProxyPort.
  static std::unique_ptr<TlsRecordingProxy> StartProxy() {
    // The proxy shows the server's own certificate and key, so the tool, which trusts the
    // fixture's CA, accepts it under the name localhost. It speaks TLS to the tool and plain IMAP
    // to the server, which is why it can record the lines.
    auto proxy = std::make_unique<TlsRecordingProxy>(TlsRecordingProxy::Options{
        .port = kProxyPort,
        .certFile = server_->Dir() + "/server.pem",
        .keyFile = server_->Dir() + "/server.key",
        .upstreamPort = kImapPort,
    });
    proxy->Start();
    return proxy;
  }

  // A second session (Python's imaplib, straight to the server) appends one unseen message.
  static void AppendBySecondSession(const std::string& user, const std::string& password) {
    // Goes to kPort and not to the proxy, so the recording holds the tool's connection alone. The
    // assert in the script turns a refused APPEND into an exit status other than 0.
    const DovecotFixture::ProcessResult result = DovecotFixture::RunProcess(
        {"python3", "-c",
         "import imaplib, ssl, sys\n"
         "m = imaplib.IMAP4_SSL('localhost', int(sys.argv[1]),"
         " ssl_context=ssl.create_default_context())\n"
         "m.login(sys.argv[2], sys.argv[3])\n"
         "typ, _ = m.append('INBOX', None, None, b'Subject: new\\r\\n\\r\\nNew mail.\\r\\n')\n"
         "assert typ == 'OK', typ\n"
         "m.logout()\n",
         kPortText, user, password});
    // A failed ASSERT leaves only this helper. The calling test goes on, and then fails when the
    // new message does not show up.
    ASSERT_EQ(result.exitStatus, 0) << result.output;
  }

  // Ends the user's sessions from the server's side.
  static void Kick(const std::string& user) {
    // Names the fixture's own configuration file, so doveadm talks to the private server and not
    // to one installed on the machine.
    const DovecotFixture::ProcessResult result = DovecotFixture::RunProcess(
        {"doveadm", "-c", server_->Dir() + "/dovecot.conf", "kick", user});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
  }

  static std::unique_ptr<DovecotFixture> server_;
};

// The definition that the static member needs. It starts as null and is filled by SetUpTestSuite.
std::unique_ptr<DovecotFixture> InboxCountTool::server_;

// --- One count ---------------------------------------------------------------------------------

TEST_F(InboxCountTool, PrintsTheCountOfTheMailbox) {
  // With one mailbox and no format the output is the bare number of messages. The inputs end in
  // LF, in CRLF or in nothing, and the login must work with all three, so the line end is not part
  // of the secret. INBOX is the mailbox when none is named.
  struct Row {
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } rows[] = {
      {{"localhost", kPortText, "alice"}, "secret\n", "3\n"},
      {{"127.0.0.1", kPortText, "alice", "INBOX"}, "secret", "3\n"},
      // The client encodes the name; Dovecot keeps it as "Entw&APw-rfe".
      {{"localhost", kPortText, "alice", "Entwürfe"}, "secret\r\n", "2\n"},
      {{"--auth", "login", "localhost", kPortText, "alice"}, "secret\n", "3\n"},
      {{"--auth=plain", "localhost", kPortText, "alice"}, "secret\n", "3\n"},
      // As a token helper's output arrives on a pipe.
      {{"--auth", "xoauth2", "localhost", kPortText, "alice"}, "ya29.alice-valid\n", "3\n"},
      {{"localhost", kPortText, "alice", "--auth", "oauthbearer"}, "ya29.alice-valid", "3\n"},
      {{"--auth", "oauthbearer", "--", "localhost", kPortText, "alice", "Entwürfe"},
       "ya29.alice-valid\r\n",
       "2\n"},
      {{"--timeout", "5", "localhost", kPortText, "alice"}, "secret\n", "3\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front() + " ... " + row.args.back());
    const ToolRun run = RunTool(row.args, row.input);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

// --save-attachments writes each message's attachments into the folder under safe names that
// replace nothing, and prints them; a message the mailbox lacks is exit status 5, and a folder
// that is none is 2, before any connection.
TEST_F(InboxCountTool, SaveAttachmentsWritesTheFilesAndPrintsTheirNames) {
  TempDir dir;
  const ToolRun run = RunTool({"--save-attachments", dir.path().string(), "--message", "1",
                               "--message=2", "localhost", kPortText, "alice", "Files"},
                              "secret\n");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // Message 1 gives "../a.txt" and "b.txt", message 2 "/tmp/c.txt" and "b.txt". The folder parts
  // are dropped, and the second b.txt becomes "b (2).txt" since the name is taken. The names
  // printed are those of the files, not those in the message.
  EXPECT_EQ(run.out, "a.txt\nb.txt\nc.txt\nb (2).txt\n");
  EXPECT_EQ(run.err, "");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The listing shows that there are no further files. It is sorted first, because a directory
  // iterator gives its entries in no set order.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b (2).txt", "b.txt", "c.txt"}));
  // The content still names "../a.txt": only the file name was made safe, the data is untouched.
  EXPECT_EQ(ReadFile(dir / "a.txt"), "data of ../a.txt");
  EXPECT_EQ(ReadFile(dir / "b.txt"), "data of b.txt");
  EXPECT_EQ(ReadFile(dir / "c.txt"), "data of /tmp/c.txt");
  EXPECT_EQ(ReadFile(dir / "b (2).txt"), "data of b.txt");

  // A second, empty folder, so that the check further down can show that the failed run wrote
  // nothing at all.
  TempDir none;
  const ToolRun missing = RunTool({"--save-attachments", none.path().string(), "--message", "3",
                                   "localhost", kPortText, "alice", "Files"},
                                  "secret\n");
  EXPECT_EQ(missing.exitStatus, 5);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "localhost:" + std::string(kPortText) + ": Files has no message 3 (it holds 2)\n");
  EXPECT_TRUE(fs::is_empty(none.path()));

  // Uses the a.txt saved by the first run as the folder: it exists, but as a regular file. This
  // part therefore depends on the first one having worked.
  const ToolRun notFolder = RunTool({"--save-attachments", dir / "a.txt", "--message", "1",
                                     "localhost", kPortText, "alice", "Files"},
                                    "secret\n");
  EXPECT_EQ(notFolder.exitStatus, 2);
  EXPECT_EQ(notFolder.err,
            "inbox-count: " + (dir / "a.txt") + ": not a folder that can be written to\n");
}

TEST_F(InboxCountTool, SeveralMailboxesBySelectOrByStatus) {
  // INBOX: 3 unseen. Work: 2, one seen. Entwürfe: 2 unseen. Read: 2 seen.
  const std::string table = "INBOX\t3\t3\nWork\t2\t1\nEntwürfe\t2\t2\nRead\t2\t0\n";
  struct Row {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {{"localhost", kPortText, "alice", "INBOX", "Work", "Entwürfe", "Read"}, table},
      {{"--status", "localhost", kPortText, "alice", "INBOX", "Work", "Entwürfe", "Read"}, table},
      {{"--status", "localhost", kPortText, "alice"}, "INBOX\t3\t3\n"},
      {{"--status", "localhost", kPortText, "alice", "Work"}, "Work\t2\t1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    const ToolRun run = RunTool(row.args, "secret\n");
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(InboxCountTool, OnTheWireStatusSelectsNothingAndNoCommandIsSpentOnCapabilities) {
  struct Row {
    std::vector<std::string> options;
    std::vector<std::string> mailboxes;
    std::vector<std::string> commands;
  } rows[] = {
      {{}, {}, {"LOGIN", "SELECT", "LOGOUT"}},
      {{}, {"INBOX", "Work"}, {"LOGIN", "SELECT", "SEARCH", "SELECT", "SEARCH", "LOGOUT"}},
      {{"--format", "json"}, {}, {"LOGIN", "SELECT", "SEARCH", "LOGOUT"}},
      {{"--status"}, {"INBOX", "Work"}, {"LOGIN", "STATUS", "STATUS", "LOGOUT"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.commands.size());
    const std::unique_ptr<TlsRecordingProxy> proxy = StartProxy();
    std::vector<std::string> args = row.options;
    for (const std::string& a : {std::string("localhost"), kProxyPortText, std::string("alice")}) {
      args.push_back(a);
    }
    args.insert(args.end(), row.mailboxes.begin(), row.mailboxes.end());
    const ToolRun run = RunTool(args, "secret\n");
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    proxy->Stop();
    const auto connections = proxy->ClientLines();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(Commands(connections[0]), row.commands);
    for (const std::string& line : connections[0]) {
      const std::string command = line.substr(line.find(' ') + 1);
      // Dovecot lists ESEARCH: the unseen count is asked for alone.
      if (command.rfind("SEARCH", 0) == 0) {
        EXPECT_EQ(command, "SEARCH RETURN (COUNT) UNSEEN");
      }
    }
  }
}

TEST_F(InboxCountTool, JsonAndWaybarLinesReadAsJson) {
  const ToolRun json =
      RunTool({"--format", "json", "localhost", kPortText, "alice", "INBOX", "Entwürfe", "Read"},
              "secret\n");
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  std::istringstream lines(json.out);
  // One JSON object to a line, in the order of the arguments. The name with the umlaut must come
  // back as given on the command line, not in the encoded form the server keeps.
  struct Expected {
    const char* mailbox;
    int64_t messages, unseen;
  } expected[] = {{"INBOX", 3, 3}, {"Entwürfe", 2, 2}, {"Read", 2, 0}};
  std::string line;
  for (const Expected& e : expected) {
    ASSERT_TRUE(std::getline(lines, line));
    const Json value = Json::Parse(line);
    EXPECT_EQ(value["mailbox"].AsString(), e.mailbox);
    EXPECT_EQ(value["messages"].AsInt(), e.messages);
    EXPECT_EQ(value["unseen"].AsInt(), e.unseen);
    EXPECT_FALSE(value["stale"].AsBool());
    EXPECT_FALSE(value.Has("error"));
  }
  // Nothing may follow the three lines.
  EXPECT_FALSE(std::getline(lines, line)) << line;

  // The text is the sum of the unseen messages: 3 in INBOX and 1 in Work give "4". With a sum of 0
  // the class changes from "unseen" to "read", and the tooltip lists the mailboxes one by one.
  struct Row {
    std::vector<std::string> mailboxes;
    std::string text;
    std::string cssClass;
    std::string tooltip;
  } rows[] = {
      {{"INBOX", "Work"}, "4", "unseen", "INBOX: 3 unseen of 3\nWork: 1 unseen of 2"},
      {{"Read"}, "0", "read", "Read: 0 unseen of 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<std::string> args = {"--format=waybar", "localhost", kPortText, "alice"};
    args.insert(args.end(), row.mailboxes.begin(), row.mailboxes.end());
    const ToolRun waybar = RunTool(args, "secret\n");
    ASSERT_EQ(waybar.exitStatus, 0) << waybar.err;
    // Needed before the next check: for an empty output find gives npos and size() - 1 wraps
    // around to the same value, so the comparison would pass.
    ASSERT_FALSE(waybar.out.empty());
    // The only LF is the last character. The line break inside the tooltip must thus be escaped in
    // the JSON, or a reader that takes the output line by line would get half an object.
    EXPECT_EQ(waybar.out.find('\n'), waybar.out.size() - 1) << "one line: " << waybar.out;
    const Json value = Json::Parse(waybar.out);
    EXPECT_EQ(value["text"].AsString(), row.text);
    EXPECT_EQ(value["class"].AsString(), row.cssClass);
    EXPECT_EQ(value["tooltip"].AsString(), row.tooltip);
  }
}

TEST_F(InboxCountTool, ExitStatusTellsTheKindOfFailureAndTheMessageNamesTheServer) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int exitStatus;
    std::string err;  // exact, or the beginning when prefix is set
    bool prefix = false;
    std::vector<std::string> env = {};
    std::string out = "";
  } rows[] = {
      {"refused connection",
       {"localhost", "10994", "alice"},
       "secret\n",
       3,
       "localhost:10994: Socket Error # 111: Connection refused\n"},
      {"refused connection, IPv6",
       {"::1", "10994", "alice"},
       "secret\n",
       3,
       "[::1]:10994: Socket Error # ",
       true},
      {"certificate not trusted",
       {"localhost", kPortText, "alice"},
       "secret\n",
       3,
       "localhost:" + kPortText + ": Error connecting with SSL. ",
       true,
       {"SSL_CERT_FILE=/dev/null"}},
      {"wrong password",
       {"localhost", kPortText, "alice"},
       "wrong\n",
       4,
       "localhost:" + kPortText + ": [AUTHENTICATIONFAILED] Authentication failed.\n"},
      {"wrong password, PLAIN",
       {"--auth", "plain", "localhost", kPortText, "alice"},
       "wrong\n",
       4,
       "localhost:" + kPortText + ": [AUTHENTICATIONFAILED] Authentication failed.\n"},
      {"revoked token, XOAUTH2",
       {"--auth", "xoauth2", "localhost", kPortText, "alice"},
       "ya29.alice-revoked\n",
       4,
       "localhost:" + kPortText +
           ": [AUTHENTICATIONFAILED] Authentication failed.\nToken refused, status: 401\n"},
      {"revoked token, OAUTHBEARER",
       {"--auth", "oauthbearer", "localhost", kPortText, "alice"},
       "ya29.alice-revoked\n",
       4,
       "localhost:" + kPortText +
           ": [AUTHENTICATIONFAILED] Authentication failed.\nToken refused, status: "
           "invalid_token\n"},
      {"token that cannot be sent",
       {"--auth", "xoauth2", "localhost", kPortText, "alice"},
       "ya29 alice\n",
       4,
       "localhost:" + kPortText +
           ": The access token holds a character that a bearer token cannot hold.\n"},
      {"missing mailbox",
       {"localhost", kPortText, "alice", "Nope"},
       "secret\n",
       5,
       "localhost:" + kPortText + ": Mailbox doesn't exist: Nope (",
       true},
      {"missing mailbox by STATUS",
       {"--status", "localhost", kPortText, "alice", "Nope"},
       "secret\n",
       5,
       "localhost:" + kPortText + ": Mailbox doesn't exist: Nope (",
       true},
      // The figures known before the failure are out already.
      {"missing mailbox after one counted",
       {"localhost", kPortText, "alice", "INBOX", "Nope", "Work"},
       "secret\n",
       5,
       "localhost:" + kPortText + ": Mailbox doesn't exist: Nope (",
       true,
       {},
       "INBOX\t3\t3\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ToolRun run = RunTool(row.args, row.input, row.env);
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(run.out, row.out);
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
    EXPECT_EQ(run.err.find("wrong\n"), std::string::npos) << "the password in the error";
  }
}

TEST_F(InboxCountTool, ConnectDeadlineEndsAConnectThatHangs) {
  idtest::FullListener listener;
  const std::string port = std::to_string(listener.Port());
  const ToolRun run = RunTool({"--timeout", "1", "127.0.0.1", port, "alice"}, "secret\n");
  EXPECT_EQ(run.exitStatus, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "127.0.0.1:" + port + ": no connection within 1 s\n");
}

TEST_F(InboxCountTool, EmptyStandardInputIsAnErrorAndNoLoginIsTried) {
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
      {{"--watch", "localhost", "10994", "alice"}, "", "No password on standard input.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    const ToolRun run = RunTool(row.args, row.input);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
}

// --- The password command ----------------------------------------------------------------------

TEST_F(InboxCountTool, PasswordCommandGivesTheSecretOnceForEachLogin) {
  TempDir dir;
  // The command of each row adds a line to runs, which counts its calls. The file stdin-seen
  // receives what the command finds on its own standard input.
  const std::string runs = dir / "runs", seen = dir / "stdin-seen";
  struct Row {
    std::vector<std::string> options;
    std::string command;
    std::string out;
  } rows[] = {
      {{}, "printf 'secret\\nnot the password\\n'", "3\n"},
      {{}, "printf secret", "3\n"},
      {{}, "printf 'secret\\r\\n'", "3\n"},
      // Its standard input is not the tool's: what the tool was given stays unread by it.
      {{}, "cat > '" + seen + "'; echo secret", "3\n"},
      {{"--auth", "xoauth2"}, "echo ya29.alice-valid", "3\n"},
      {{"--status"}, "echo secret", "INBOX\t3\t3\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    std::vector<std::string> args = row.options;
    // The count is put in front of the row's command, so it is written even if what follows fails.
    // The paths stand in single quotes because the whole text is run by a shell.
    const std::string counted = "echo run >> '" + runs + "'; " + row.command;
    for (const std::string& a : {std::string("--password-command"), counted,
                                 std::string("localhost"), kPortText, std::string("alice")}) {
      args.push_back(a);
    }
    // Starts the count afresh, so that "run" appearing once below means one call in this row. On
    // the first pass the file does not exist yet, which remove accepts.
    fs::remove(runs);
    // The input differs from the password on purpose: a tool that used its standard input in spite
    // of the option would be refused by the server.
    const ToolRun run = RunTool(args, "given to the tool\n");
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(runs), "run\n");
  }
  // Looked at after the loop; the command that wrote it ran cat to the end of its input and found
  // nothing there.
  EXPECT_EQ(ReadFile(seen), "");
}

TEST_F(InboxCountTool, FailingPasswordCommandIsNamedAndWhatItPrintedIsNot) {
  struct Row {
    std::vector<std::string> options;
    std::string command;
    int exitStatus;
    std::string err;
  } rows[] = {
      // Nothing listens on 10994: a login tried would show as a socket error.
      {{},
       "printf 'out%s\\n' put; exit 3",
       2,
       "the password command \"printf 'out%s\\n' put; exit 3\" failed with exit status 3\n"},
      {{},
       "printf 'out%s\\n' put; kill -9 $$",
       2,
       "the password command \"printf 'out%s\\n' put; kill -9 $$\" was ended by signal 9\n"},
      {{}, "true", 2, "the password command \"true\" printed no password\n"},
      {{},
       "printf '\\n%s\\n' output",
       2,
       "the password command \"printf '\\n%s\\n' output\" printed no password\n"},
      {{"--auth", "oauthbearer"},
       "exit 0",
       2,
       "the password command \"exit 0\" printed no token\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    std::vector<std::string> args = row.options;
    for (const std::string& a :
         {std::string("--password-command"), row.command, std::string("localhost"),
          std::string("10994"), std::string("alice")}) {
      args.push_back(a);
    }
    const ToolRun run = RunTool(args, "secret\n");
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
  // Its standard error is its own and reaches the tool's, before the tool's message.
  const ToolRun locked = RunTool(
      {"--password-command", "echo 'keyring locked' >&2; exit 1", "localhost", "10994", "alice"},
      "");
  EXPECT_EQ(locked.exitStatus, 2);
  EXPECT_EQ(locked.err,
            "keyring locked\nthe password command \"echo 'keyring locked' >&2; exit 1\" failed "
            "with exit status 1\n");
  const ToolRun refused =
      RunTool({"--password-command", "echo wrong", "localhost", kPortText, "alice"}, "");
  EXPECT_EQ(refused.exitStatus, 4);
  EXPECT_EQ(refused.err,
            "localhost:" + kPortText + ": [AUTHENTICATIONFAILED] Authentication failed.\n");
}

// --- The watch ---------------------------------------------------------------------------------

// Each row watches its own user's INBOX (2 unseen, 1 seen) through the recording proxy, sees the
// APPEND of a second session and ends with SIGTERM: LOGOUT, exit status 0.
TEST_F(InboxCountTool, WatchPrintsEveryChangeAndLogsOutOnSigterm) {
  struct Row {
    const char* user;
    const char* password;
    std::string format;
    int signal;
    // Whether a line shows the start (3 messages, 2 unseen) or the APPEND (4 and 3).
    bool (*start)(const std::string& line);
    bool (*appended)(const std::string& line);
  } rows[] = {
      {"bob", "pw-bob", "text", SIGTERM, [](const std::string& l) { return l == "3"; },
       [](const std::string& l) { return l == "4"; }},
      {"carol", "pw-carol", "json", SIGTERM,
       [](const std::string& l) {
         const Json v = Json::Parse(l);
         return v["mailbox"].AsString() == "INBOX" && v["messages"].AsInt() == 3 &&
                v["unseen"].AsInt() == 2 && !v["stale"].AsBool();
       },
       [](const std::string& l) {
         const Json v = Json::Parse(l);
         return v["messages"].AsInt() == 4 && v["unseen"].AsInt() == 3 && !v["stale"].AsBool();
       }},
      {"dave", "pw-dave", "waybar", SIGINT,
       [](const std::string& l) {
         const Json v = Json::Parse(l);
         // The tooltip's figures, and under them the unseen messages, newest first.
         return v["text"].AsString() == "2" && v["class"].AsString() == "unseen" &&
                v["tooltip"].AsString() ==
                    "INBOX: 2 unseen of 3\nTest Sender — Test message 2\n"
                    "Test Sender — Test message 1";
       },
       [](const std::string& l) {
         const Json v = Json::Parse(l);
         return v["text"].AsString() == "3" &&
                v["tooltip"].AsString().rfind("INBOX: 3 unseen of 4\n", 0) == 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format);
    const std::unique_ptr<TlsRecordingProxy> proxy = StartProxy();
    WatchingTool tool({"--watch", "--format", row.format, "localhost", kProxyPortText, row.user},
                      std::string(row.password) + "\n");
    const std::optional<std::string> first = tool.NextLine();
    ASSERT_TRUE(first) << tool.Err();
    EXPECT_TRUE(row.start(*first)) << *first;
    AppendBySecondSession(row.user, row.password);
    // Every line in between is a line of the format too.
    const auto lines = tool.LinesUntil(row.appended);
    ASSERT_TRUE(lines) << tool.Err();
    EXPECT_EQ(tool.Signal(row.signal), 0) << tool.Err();
    EXPECT_EQ(tool.Err(), "");
    proxy->Stop();
    const auto connections = proxy->ClientLines();
    ASSERT_EQ(connections.size(), 1u);
    ASSERT_FALSE(connections[0].empty());
    EXPECT_EQ(Commands(connections[0]).front(), "LOGIN");
    EXPECT_EQ(Commands(connections[0]).back(), "LOGOUT");
    const auto server = proxy->ServerLines();
    ASSERT_EQ(server.size(), 1u);
    ASSERT_GE(server[0].size(), 2u);
    EXPECT_EQ(server[0][server[0].size() - 2].rfind("* BYE", 0), 0u);
  }
}

// A lost connection shows as stale figures at once; the watch logs in again, running the
// password command again, and the figures are fresh once more.
TEST_F(InboxCountTool, WatchRunsThePasswordCommandAgainAfterALostConnection) {
  TempDir dir;
  const std::string runs = dir / "runs";
  WatchingTool tool({"--watch", "--format", "waybar", "--password-command",
                     "echo run >> '" + runs + "'; echo pw-erin", "localhost", kPortText, "erin"},
                    "");
  // Tells figures that are up to date by their class. erin has 2 unseen messages, so fresh figures
  // have the class "unseen" both before and after the loss.
  const auto fresh = [](const std::string& line) {
    return Json::Parse(line)["class"].AsString() == "unseen";
  };
  ASSERT_TRUE(tool.LinesUntil(fresh)) << tool.Err();
  // Checked before the kick, so that the second "run" below can only come from the new login.
  EXPECT_EQ(ReadFile(runs), "run\n");
  Kick("erin");
  const auto stale = tool.LinesUntil(
      [](const std::string& line) { return Json::Parse(line)["class"].AsString() == "stale"; });
  ASSERT_TRUE(stale) << tool.Err();
  // LinesUntil puts the matching line last, so back() is the stale one.
  const Json lost = Json::Parse(stale->back());
  EXPECT_EQ(lost["text"].AsString(), "2") << "the last figures, marked out of date";
  EXPECT_NE(lost["tooltip"].AsString().find("out of date: localhost:" + kPortText + ": "),
            std::string::npos)
      << lost["tooltip"].AsString();
  ASSERT_TRUE(tool.LinesUntil(fresh)) << tool.Err();
  // Exactly two calls: one for the first login and one for the login after the loss. The secret is
  // asked for anew and not kept from the first time.
  EXPECT_EQ(ReadFile(runs), "run\nrun\n");
  EXPECT_EQ(tool.Signal(SIGTERM), 0);
  // The reason went to standard error once, naming the server.
  const std::string err = tool.Err();
  EXPECT_EQ(err.rfind("localhost:" + kPortText + ": ", 0), 0u) << err;
  // One LF means one line, so neither the successful reconnect nor the later SIGTERM added a
  // message.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// SIGTERM while the first password command still runs (a keyring waiting for its passphrase)
// ends the command and the watch, and that is no failure.
TEST_F(InboxCountTool, WatchStoppedWhileThePasswordCommandRunsExitsWithZero) {
  TempDir dir;
  // The command creates this file just before it goes to sleep, which tells the test that the
  // command is running. A signal sent earlier could arrive before the tool had started it. With
  // exec the shell is replaced by sleep, so the command is a single process.
  const std::string started = dir / "started";
  WatchingTool tool({"--watch", "--password-command", "touch '" + started + "'; exec sleep 120",
                     "localhost", kPortText, "frank"},
                    "");
  // Waits (a minute at most, against a hang) until the command runs.
  for (int i = 0; i < 600 && !fs::exists(started); ++i) usleep(100 * 1000);
  ASSERT_TRUE(fs::exists(started));
  // The sleep lasts two minutes, so a quick return means that the tool ended the command and did
  // not wait for it.
  EXPECT_EQ(tool.Signal(SIGTERM), 0);
  EXPECT_EQ(tool.Err(), "");
}

TEST_F(InboxCountTool, WatchEndsWithTheStatusOfWhatNoReconnectMends) {
  struct Row {
    std::vector<std::string> args;
    std::string input;
    int exitStatus;
    std::string err;
  } rows[] = {
      {{"localhost", kPortText, "frank"},
       "wrong\n",
       4,
       "localhost:" + kPortText + ": [AUTHENTICATIONFAILED] Authentication failed.\n"},
      {{"localhost", kPortText, "frank", "INBOX", "Nope"},
       "pw-frank\n",
       5,
       "localhost:" + kPortText + ": The server refused the mailbox Nope: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exitStatus);
    std::vector<std::string> args = {"--watch", "--format", "json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // RunTool sends no signal, so coming back at all shows that the watch ended by itself.
    const ToolRun run = RunTool(args, row.input);
    EXPECT_EQ(run.exitStatus, row.exitStatus);
    // Only the beginning is compared, as the server's own words follow the mailbox name; the count
    // of LFs then makes sure that it is a single line.
    EXPECT_EQ(run.err.rfind(row.err, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // What it printed before it ended is JSON, saying that the figures are not known.
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) EXPECT_TRUE(Json::Parse(line)["stale"].AsBool()) << line;
  }
}

// A server that offers neither NOTIFY nor IDLE: the watch asks every --interval seconds.
class InboxCountToolPolling : public ::testing::Test {
 protected:
  // Different from the ports of the other suite, so that the two servers and proxies do not depend
  // on one another having let go of a port.
  static constexpr int kPollPort = 12993, kPollImapPort = 12143, kPollProxyPort = 13993;

  // Needs a server of its own, because the capabilities are a setting of the whole server and the
  // other suite's watches run with the default ones.
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.port = kPollPort;
    options.imapPort = kPollImapPort;
    options.users = {{"gina", "pw-gina"}};
    // Replaces the list the server announces. IDLE and NOTIFY are not in it, so a client that goes
    // by the list has to ask for changes itself.
    options.settings = {"imap_capability = IMAP4rev1 LITERAL+ SASL-IR UIDPLUS"};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->AddMessages("gina", 1);
    server_->TrustCaForProcess();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  static std::unique_ptr<DovecotFixture> server_;
};

std::unique_ptr<DovecotFixture> InboxCountToolPolling::server_;

TEST_F(InboxCountToolPolling, WatchAsksAtEachIntervalWhereTheServerCannotTell) {
  TlsRecordingProxy proxy(TlsRecordingProxy::Options{
      .port = kPollProxyPort,
      .certFile = server_->Dir() + "/server.pem",
      .keyFile = server_->Dir() + "/server.key",
      .upstreamPort = kPollImapPort,
  });
  proxy.Start();
  // An interval of one second keeps the test short; the new message shows up only when the tool
  // asks again.
  WatchingTool tool({"--watch", "--interval", "1", "--format", "json", "localhost",
                     std::to_string(kPollProxyPort), "gina"},
                    "pw-gina\n");
  // The first figures must be read before the append, so that the step from 1 message to 2 is seen
  // as a change.
  const std::optional<std::string> first = tool.NextLine();
  ASSERT_TRUE(first) << tool.Err();
  EXPECT_EQ(Json::Parse(*first)["messages"].AsInt(), 1) << *first;
  const DovecotFixture::ProcessResult append = DovecotFixture::RunProcess(
      {"python3", "-c",
       "import imaplib, ssl, sys\n"
       "m = imaplib.IMAP4_SSL('localhost', int(sys.argv[1]),"
       " ssl_context=ssl.create_default_context())\n"
       "m.login('gina', 'pw-gina')\n"
       "m.append('INBOX', None, None, b'Subject: new\\r\\n\\r\\nNew mail.\\r\\n')\n"
       "m.logout()\n",
       std::to_string(kPollPort)});
  ASSERT_EQ(append.exitStatus, 0) << append.output;
  // gina starts with one unseen message and gets a second one, so both figures have to reach 2.
  // Lines before that are passed over.
  ASSERT_TRUE(tool.LinesUntil([](const std::string& line) {
    const Json v = Json::Parse(line);
    return v["messages"].AsInt() == 2 && v["unseen"].AsInt() == 2;
  })) << tool.Err();
  EXPECT_EQ(tool.Signal(SIGTERM), 0) << tool.Err();
  proxy.Stop();
  const auto connections = proxy.ClientLines();
  ASSERT_EQ(connections.size(), 1u);
  const std::vector<std::string> commands = Commands(connections[0]);
  // NOOP is how the tool asks, and the two checks after it show that it did not try a command the
  // server had not announced. One connection for the whole run shows that it asks on the open
  // session and does not log in again for each interval.
  EXPECT_NE(std::find(commands.begin(), commands.end(), "NOOP"), commands.end());
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "IDLE"), commands.end());
  EXPECT_EQ(std::find(commands.begin(), commands.end(), "NOTIFY"), commands.end());
  EXPECT_EQ(commands.back(), "LOGOUT");
}

// A server with IDLE but no NOTIFY: a session of its own for each mailbox, the others still
// connecting when the first has its figures.
class InboxCountToolIdleOnly : public ::testing::Test {
 protected:
  static constexpr int kIdlePort = 17993, kIdleImapPort = 17143;

  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.port = kIdlePort;
    options.imapPort = kIdleImapPort;
    options.users = {{"hana", "pw-hana"}};
    options.settings = {"imap_capability = IMAP4rev1 LITERAL+ SASL-IR UIDPLUS IDLE"};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->AddMessages("hana", 1);
    for (const char* box : {"Work", "Lists", "Later"}) server_->AddMailbox("hana", box);
    server_->TrustCaForProcess();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  static std::unique_ptr<DovecotFixture> server_;
};

std::unique_ptr<DovecotFixture> InboxCountToolIdleOnly::server_;

// The mailboxes whose sessions are still being made are not yet known; that is no failure, so
// nothing reaches standard error on the way to the first fresh figures.
TEST_F(InboxCountToolIdleOnly, SessionsStillConnectingAreNoErrorOnStandardError) {
  WatchingTool tool({"--watch", "--format", "json", "localhost", std::to_string(kIdlePort), "hana",
                     "INBOX", "Work", "Lists", "Later"},
                    "pw-hana\n");
  std::set<std::string> fresh;
  ASSERT_TRUE(tool.LinesUntil([&fresh](const std::string& line) {
    const Json v = Json::Parse(line);
    if (!v["stale"].AsBool()) fresh.insert(v["mailbox"].AsString());
    return fresh.size() == 4;
  })) << tool.Err();
  EXPECT_EQ(tool.Signal(SIGTERM), 0) << tool.Err();
  EXPECT_EQ(tool.Err(), "");
}

// --- The command line --------------------------------------------------------------------------

TEST_F(InboxCountTool, WrongArgumentsExitWithTwo) {
  // Besides missing or malformed values, two rows hold options that are valid alone but not in
  // this company: --interval without --watch, and --watch together with --status. Port 0, the port
  // name "http" and a timeout of 0 are refused as well.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"localhost", kPortText},
      {"localhost", "0", "alice"},
      {"localhost", "http", "alice"},
      {"--auth", "cram-md5", "localhost", kPortText, "alice"},
      {"--auth"},
      {"--format", "xml", "localhost", kPortText, "alice"},
      {"--interval", "5", "localhost", kPortText, "alice"},
      {"--watch", "--status", "localhost", kPortText, "alice"},
      {"--timeout", "0", "localhost", kPortText, "alice"},
  };
  for (const std::vector<std::string>& args : rows) {
    // front() on the empty row would be undefined behaviour, so that row gets a name of its own.
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    const ToolRun run = RunTool(args, "secret\n");
    // Valid rows would have printed a count with this password, so an empty output and status 2
    // show that the tool stopped at the arguments.
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("inbox-count: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Usage: inbox-count [OPTIONS] HOST PORT USER [MAILBOX...]"),
              std::string::npos)
        << run.err;
  }
}

// Arguments can be seen by other users in the process list, so the option is refused in both
// spellings, and the message tells where the password is read from instead.
TEST_F(InboxCountTool, TakesNoPasswordOnTheCommandLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--password", "secret", "localhost", kPortText, "alice"},
        std::vector<std::string>{"--password=secret", "localhost", kPortText, "alice"}}) {
    const ToolRun run = RunTool(args, "");
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("the password is read from standard input or from --password-command"),
              std::string::npos)
        << run.err;
    // The refusal must not repeat the argument as a whole: with --password=secret the value is
    // part of the option's own text.
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  }
}

TEST_F(InboxCountTool, HelpAndVersion) {
  const ToolRun help = RunTool({"--help"}, "");
  // Help that was asked for is a success and goes to standard output, unlike the usage text after
  // wrong arguments, which goes to standard error with status 2.
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "");
  // Samples of the help text, not all of it, so its wording can change around them. The two status
  // lines tie the documented numbers to those the tests above expect.
  for (const char* part :
       {"--auth METHOD", "xoauth2", "oauthbearer", "--status", "--watch", "--interval SECONDS",
        "--format FORMAT", "waybar", "--password-command CMD", "--timeout SECONDS",
        "Exit status:", "  3  connection or TLS failure", "  5  the server refused a mailbox"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  const ToolRun version = RunTool({"--version"}, "");
  EXPECT_EQ(version.exitStatus, 0);
  // The library's version from the build, then the TLS library's.
  const std::string start = std::string("inbox-count ") + INBOXCOUNTER_VERSION + " (";
  // Only the beginning is compared, since what follows the bracket depends on the TLS library
  // installed.
  EXPECT_EQ(version.out.rfind(start, 0), 0u) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
  EXPECT_EQ(version.err, "");
}

}  // namespace

// A mailbox of 100,000 messages, 66,667 of them unseen: the unseen count's SEARCH answer is far
// past the line limit. One server, one mailbox, built once: the implicit TLS listener lists
// ESEARCH (Dovecot's own list), the plain listener on 127.0.0.2 a list without it.
class InboxCountToolLargeMailbox : public ::testing::Test {
 protected:
  static constexpr int kPort = 14993, kImapPort = 14143, kProxyPort = 15993;
  static constexpr int kMessages = 100000, kUnseen = 66667;

  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.port = kPort;
    options.imapPort = kImapPort;
    options.imapAddress = "127.0.0.2";
    options.users = {{"lara", "pw-lara"}};
    // A login from 127.0.0.1 to the plain listener counts as secured, as one to its own address.
    options.settings = {"login_trusted_networks = 127.0.0.1",
                        "local 127.0.0.2 {",
                        "  protocol imap {",
                        "    imap_capability = IMAP4rev1 LITERAL+ SASL-IR UIDPLUS IDLE",
                        "  }",
                        "}"};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    WriteMessages(server_->Dir() + "/home/lara/Maildir/cur");
    server_->TrustCaForProcess();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { ID_REQUIRE_DOVECOT(); }

  // Writes the Maildir files straight into cur, owned as the folder is; every third is seen.
  static void WriteMessages(const std::string& cur) {
    struct stat folder {};
    ASSERT_EQ(stat(cur.c_str(), &folder), 0) << cur;
    const std::string base = std::to_string(time(nullptr)) + ".M1P" + std::to_string(getpid());
    for (int i = 1; i <= kMessages; ++i) {
      const std::string name =
          cur + "/" + base + "Q" + std::to_string(i) + ".large:2," + (i % 3 == 0 ? "S" : "");
      const std::string text = "Subject: Message " + std::to_string(i) +
                               "\nFrom: a@example.com\n\nBody " + std::to_string(i) + ".\n";
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0) << name;
      const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      const bool owned = geteuid() != 0 || fchown(fd, folder.st_uid, folder.st_gid) == 0;
      close(fd);
      ASSERT_TRUE(written && owned) << name;
    }
  }

  static std::unique_ptr<DovecotFixture> server_;
};

std::unique_ptr<DovecotFixture> InboxCountToolLargeMailbox::server_;

// The count through the client and through inbox-count, with ESEARCH and without it: the same
// figure every way, and the SEARCH each way asks.
TEST_F(InboxCountToolLargeMailbox, CountsUnseenOfAHundredThousandWithAndWithoutESearch) {
  using namespace idimap;
  // The client itself: over TLS with ESEARCH listed, in the clear without it.
  struct ClientRow {
    const char16_t* host;
    int port;
    bool esearch;
  };
  for (const ClientRow& row :
       {ClientRow{u"localhost", kPort, true}, ClientRow{u"127.0.0.2", kImapPort, false}}) {
    SCOPED_TRACE(row.port);
    TIdSSLIOHandlerSocketOpenSSL tls;
    TIdIMAP4 client;
    client.SetIOHandler(&tls);
    client.SetHost(row.host);
    client.SetPort(static_cast<uint16_t>(row.port));
    client.SetUseTLS(row.esearch ? utUseImplicitTLS : utNoTLSSupport);
    client.ReadTimeout = 120000;
    client.Username = u"lara";
    client.Password = u"pw-lara";
    ASSERT_TRUE(client.OpenSession(true));
    EXPECT_EQ(client.HasCapability(u"ESEARCH"), row.esearch);
    ASSERT_TRUE(client.OpenMailbox(u"INBOX"));
    EXPECT_EQ(client.Mailbox().TotalMessageCount, kMessages);
    EXPECT_EQ(client.CountUnseen(), kUnseen);
    client.CloseSession(true);
    client.SetIOHandler(nullptr);
  }
  // inbox-count as a user runs it (--format json asks the unseen count), straight to the TLS
  // listener and through a proxy to the plain one.
  TlsRecordingProxy proxy(TlsRecordingProxy::Options{
      .port = kProxyPort,
      .certFile = server_->Dir() + "/server.pem",
      .keyFile = server_->Dir() + "/server.key",
      .upstreamAddress = "127.0.0.2",
      .upstreamPort = kImapPort,
  });
  proxy.Start();
  for (const int port : {kPort, kProxyPort}) {
    SCOPED_TRACE(port);
    const ToolRun run =
        RunTool({"--format", "json", "localhost", std::to_string(port), "lara"}, "pw-lara\n");
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const Json figures = Json::Parse(run.out);
    EXPECT_EQ(figures["messages"].AsInt(), kMessages) << run.out;
    EXPECT_EQ(figures["unseen"].AsInt(), kUnseen) << run.out;
  }
  proxy.Stop();
  const auto connections = proxy.ClientLines();
  ASSERT_EQ(connections.size(), 1u);
  const std::vector<std::string> commands = Commands(connections[0]);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "SEARCH"), commands.end());
  for (const std::string& line : connections[0]) {
    if (line.find(" SEARCH ") != std::string::npos) {
      EXPECT_EQ(line.substr(line.find(' ') + 1), "SEARCH UNSEEN");
    }
  }
}
