/*
 * Turns each action on the test server into a run of the control script, as a child process whose
 * output and exit status RunProcess collects. The folder path in dir_ ties the runs together:
 * Start creates it, later calls pass it to the script, and Stop takes it away. RunScript turns a
 * nonzero exit into an exception, while the clean-up paths call RunProcess directly so that they
 * can finish first. Adding mail or trusting the CA needs a successful Start, which RequireRunning
 * checks.
 */
#include "DovecotFixture.h"

#include "PrivateNetwork.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace {

// Compares without regard to case, so "TRUE" matches "true"; an unset variable matches nothing.
bool EnvIs(const char* name, std::initializer_list<const char*> values) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  for (const char* v : values) {
    if (strcasecmp(value, v) == 0) return true;
  }
  return false;
}

bool FindExecutable(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The script adds the sbin folders as well; a non-root PATH often lacks them.
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  size_t start = 0;
  // The bound is inclusive so that an empty last entry ends the loop normally. After the last
  // entry end is path.size(), so start becomes path.size() + 1 and the loop stops.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An unset PATH leaves an empty first entry before the added folders; without this check it
    // would be tried as "/name" in the root folder.
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Owns both ends of a pipe until they are handed over or closed.
class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps the pipe's own descriptors out of the child; only the copies made by
    // dup2 on 1 and 2 survive there. A stray write end in another child would delay the end of
    // file RunProcess reads for.
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2 failed: ") + std::strerror(errno));
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    // Marking the descriptor closed lets the destructor run after CloseWrite() without closing a
    // number that the system has since given to another file.
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::string Join(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

}  // namespace

namespace idtest {

DovecotFixture::DovecotFixture() = default;

DovecotFixture::DovecotFixture(Options options) : options_(std::move(options)) {}

// Stop() throws when the script reports failure, and an exception leaving a destructor would end
// the test process, so the text goes to standard error instead.
DovecotFixture::~DovecotFixture() {
  try {
    Stop();
  } catch (const std::exception& e) {
    std::cerr << "DovecotFixture: " << e.what() << '\n';
  }
}

const std::string& DovecotFixture::ImapAddress() const {
  return options_.imapAddress.empty() ? options_.address : options_.imapAddress;
}

std::string DovecotFixture::ScriptPath() {
  return std::string(ID_SOURCE_DIR) + "/scripts/dovecot.sh";
}

bool DovecotFixture::Available() {
  return UnavailableReason().empty();
}

// The order matters: entering the private network changes the whole process, so it comes last,
// after the checks that only look.
std::string DovecotFixture::UnavailableReason() {
  if (!FindExecutable("dovecot")) {
    return "Dovecot is not installed (no dovecot binary; scripts/setup.sh installs dovecot-imapd)";
  }
  if (access(ScriptPath().c_str(), X_OK) != 0) {
    return "cannot run " + ScriptPath();
  }
  return PrivateNetwork::Enter();
}

bool DovecotFixture::MustRun() {
  return EnvIs("CI", {"true", "1", "yes"});
}

DovecotFixture::ProcessResult DovecotFixture::RunProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("RunProcess needs a program");
  std::vector<char*> args;
  // posix_spawnp takes pointers to non-const char but does not write through them. They point into
  // argv, which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Pipe out;
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.Get(), out.Write(), 1);
  posix_spawn_file_actions_adddup2(actions.Get(), out.Write(), 2);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  int rc = posix_spawnp(&pid, args[0], actions.Get(), nullptr, args.data(), environ);
  if (rc != 0) {
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
  }
  // The parent's copy of the write end must go before reading, or read() would never report end of
  // file.
  out.CloseWrite();

  ProcessResult result;
  char buffer[4096];
  // Output is drained before waitpid: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both. The loop ends only when every holder of the write end has
  // closed it, so a server the script leaves running must not keep this output open.
  for (;;) {
    ssize_t n = read(out.Read(), buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void DovecotFixture::RunScript(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"bash", ScriptPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = RunProcess(argv);
  if (r.exitStatus != 0) {
    throw std::runtime_error("dovecot.sh " + Join(args) + " failed (exit " +
                             std::to_string(r.exitStatus) + "):\n" + r.output);
  }
}

void DovecotFixture::RequireRunning(const char* operation) const {
  if (!running_) {
    throw std::logic_error(std::string("DovecotFixture::") + operation + " before Start()");
  }
}

void DovecotFixture::Start() {
  if (running_) throw std::logic_error("DovecotFixture::Start called twice");
  // Port 993 is fixed: every test process listens on it in a network of its own.
  if (const std::string& error = PrivateNetwork::Enter(); !error.empty()) {
    throw std::runtime_error(error);
  }
  // mkdtemp overwrites the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/idimap-dovecot.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
  }
  dir_ = pattern;
  // The mail processes run as an unprivileged user and must traverse the folder.
  chmod(dir_.c_str(), 0755);

  std::vector<std::string> args{"start",
                                dir_,
                                "--address",
                                options_.address,
                                "--port",
                                std::to_string(options_.port),
                                "--auth-failure-delay",
                                std::to_string(options_.authFailureDelaySecs)};
  // Port 0 leaves out both options, so the plain listener's address matters only together with a
  // port.
  if (options_.imapPort != 0) {
    args.insert(args.end(), {"--imap-port", std::to_string(options_.imapPort), "--imap-address",
                             ImapAddress()});
  }
  for (const User& u : options_.users)
    args.insert(args.end(), {"--user", u.name + ":" + u.password});
  if (options_.authPenalty) args.push_back("--auth-penalty");
  for (const OAuth2Token& t : options_.oauth2Tokens)
    args.insert(args.end(), {"--oauth2-token", t.token + ":" + t.user + ":" + t.state});
  for (const std::string& setting : options_.settings) args.insert(args.end(), {"--set", setting});
  try {
    RunScript(args);
  } catch (...) {
    // The script ends a server that did not come up; what remains is the folder.
    RunProcess({"bash", ScriptPath(), "stop", dir_});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
    throw;
  }
  running_ = true;
}

void DovecotFixture::Stop() {
  RestoreCertFile();
  if (dir_.empty()) return;
  // The state is cleared before anything can fail, so a second call, or the destructor after a
  // throw here, returns early.
  std::string dir = std::exchange(dir_, std::string());
  bool wasRunning = std::exchange(running_, false);
  ProcessResult r;
  if (wasRunning) r = RunProcess({"bash", ScriptPath(), "stop", dir});
  if (options_.keepDir || EnvIs("ID_DOVECOT_KEEP", {"1", "true", "yes"})) {
    std::cerr << "DovecotFixture: kept " << dir << '\n';
  } else {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // The exit status is checked after the folder is dealt with, so a failed stop still removes it.
  // Without a run, r keeps its initial -1, hence the test of wasRunning.
  if (wasRunning && r.exitStatus != 0) {
    throw std::runtime_error("dovecot.sh stop " + dir + " failed:\n" + r.output);
  }
}

void DovecotFixture::AddMessages(const std::string& user, int count, const std::string& mailbox,
                                 const std::string& flags) {
  RequireRunning("AddMessages");
  RunScript(
      {"add-messages", dir_, user, std::to_string(count), "--mailbox", mailbox, "--flags", flags});
}

void DovecotFixture::AddFile(const std::string& user, const std::string& file,
                             const std::string& mailbox, const std::string& flags) {
  RequireRunning("AddFile");
  RunScript({"add-file", dir_, user, file, "--mailbox", mailbox, "--flags", flags});
}

void DovecotFixture::AddMessage(const std::string& user, const std::string& text,
                                const std::string& mailbox, const std::string& flags) {
  RequireRunning("AddMessage");
  // The counter gives each message its own file: message-1.eml, then message-2.eml.
  std::string file = dir_ + "/message-" + std::to_string(++messageFiles_) + ".eml";
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + file);
  }
  try {
    AddFile(user, file, mailbox, flags);
  } catch (...) {
    std::filesystem::remove(file);
    throw;
  }
  std::filesystem::remove(file);
}

void DovecotFixture::AddMailbox(const std::string& user, const std::string& mailbox) {
  RequireRunning("AddMailbox");
  RunScript({"add-mailbox", dir_, user, mailbox});
}

void DovecotFixture::TrustCaForProcess() {
  RequireRunning("TrustCaForProcess");
  // Only the first call saves the old value; a second would otherwise save the fixture's own CA
  // path as the one to restore. hadCertFile_ tells an unset variable from an empty one, so the
  // restore can unset it again.
  if (!certFileSet_) {
    const char* previous = std::getenv("SSL_CERT_FILE");
    hadCertFile_ = previous != nullptr;
    previousCertFile_ = previous ? previous : "";
    certFileSet_ = true;
  }
  setenv("SSL_CERT_FILE", CaFile().c_str(), 1);
}

void DovecotFixture::RestoreCertFile() {
  if (!certFileSet_) return;
  if (hadCertFile_) {
    setenv("SSL_CERT_FILE", previousCertFile_.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  // Makes a second restore do nothing and lets the next TrustCaForProcess() save afresh.
  certFileSet_ = false;
}

}  // namespace idtest
