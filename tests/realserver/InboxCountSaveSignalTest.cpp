// inbox-count --save-attachments ended by SIGINT or SIGTERM in the middle of a message: a scripted
// server over implicit TLS gives message 1 whole and then half of message 2 and stalls; the
// signal removes the hidden file of the half-written attachment and ends the program by that
// signal, and the files of message 1 stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/ScriptedServer.h"
#include "support/TempFolder.h"
#include "support/TestCA.h"

using idtest::ScriptedConn;
using idtest::ScriptedServer;
using idtest::TempFolder;

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string Attachment(const std::string& name, const std::string& base64Lines) {
  return "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=\"" +
         name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Lines;
}

const std::string kHeader =
    "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
    "boundary=\"b\"\r\n\r\n";

// 2,000 lines of 76 base64 characters: more than the decoder keeps before it writes.
std::string ManyLines() {
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += std::string(76, 'Q') + "\r\n";
  return lines;
}

// Answers LOGIN, SELECT and FETCH 1 whole; of FETCH 2 it sends half the literal and then waits
// for the client to go.
void HalfOfTheSecondMessage(ScriptedConn& conn) {
  conn.SendLine("* OK ready");
  for (;;) {
    const std::string line = conn.ReadLine();
    const std::string tag = line.substr(0, line.find(' '));
    if (line.find(" SELECT ") != std::string::npos) {
      conn.Send("* 2 EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n");
    } else if (line.find(" FETCH 1 ") != std::string::npos) {
      const std::string message = kHeader + Attachment("first.bin", "Zmlyc3Q=\r\n") + "--b--\r\n";
      conn.Send("* 1 FETCH (BODY[] {" + std::to_string(message.size()) + "}\r\n" + message +
                ")\r\n" + tag + " OK done\r\n");
    } else if (line.find(" FETCH 2 ") != std::string::npos) {
      const std::string half = kHeader + Attachment("second.bin", ManyLines());
      conn.Send("* 2 FETCH (BODY[] {" + std::to_string(2 * half.size()) + "}\r\n" + half);
      conn.WaitForClose();
      return;
    } else {
      conn.Send(tag + " OK done\r\n");
    }
  }
}

// The folder's hidden temporary files and how many bytes they hold.
std::vector<std::pair<std::string, uintmax_t>> PartFiles(const std::string& folder) {
  std::vector<std::pair<std::string, uintmax_t>> parts;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".inbox-part-", 0) == 0) parts.emplace_back(name, entry.file_size());
  }
  return parts;
}

// Starts inbox-count with the password on its standard input and env added to the inherited one.
pid_t SpawnTool(const std::vector<std::string>& args, const std::string& passwordFile,
                const std::string& env) {
  std::vector<std::string> strings{ID_INBOX_COUNT};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings{env};
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, passwordFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST(InboxCountSaveSignal, TheHalfWrittenFileGoesAndTheSignalEndsTheProgram) {
  const idtest::TestCA ca;
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    ScriptedServer server({.Mode = ScriptedServer::Security::ImplicitTLS,
                           .TLS = {ca.Localhost()},
                           .Handler = HalfOfTheSecondMessage,
                           .IoTimeout = std::chrono::seconds(30)});
    TempFolder folder;
    TempFolder input;
    std::ofstream(input.Path() + "/password") << "secret\n";
    const pid_t pid =
        SpawnTool({"--save-attachments", folder.Path(), "--message", "1", "--message", "2",
                   ScriptedServer::Host(), std::to_string(server.Port()), "user", "Files"},
                  input.Path() + "/password", "SSL_CERT_FILE=" + ca.CAFile());
    ASSERT_GT(pid, 0);
    // The half of message 2 is being written once its hidden file holds bytes (a guard against
    // a hang, not a measure).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool writing = false;
    while (!writing && std::chrono::steady_clock::now() < deadline) {
      const auto parts = PartFiles(folder.Path());
      writing = parts.size() == 1 && parts[0].second > 0;
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(writing) << "no part file with data appeared";
    kill(pid, signal);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : folder.Files()) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"first.bin"});
    EXPECT_EQ(folder.Files()["first.bin"], "first");
  }
}

}  // namespace
