/*
 * Starts programs with posix_spawn and gathers what they write. Each run gets a temporary folder
 * holding its input, and its standard error too unless that is sent to the output pipe. RunToEnd
 * sends standard output to a file there as well, polls until the child ends or the deadline
 * passes, and reads the files only then. RunningTool takes standard output from a pipe instead:
 * NextLine moves bytes from the pipe to buffer_ and from there, line by line, to out_. Its pid_ is
 * above 0 only while there is a child to signal or wait for, and the methods that signal or wait
 * check it first.
 */
#include "support/ToolRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace idtest {

namespace {

namespace fs = std::filesystem;

// A folder under /tmp for the run's files, removed with them.
class RunFolder {
 public:
  RunFolder() {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "tool-run-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~RunFolder() {
    // With an error_code remove_all reports a failed removal there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The caller's entries go first, then each inherited one whose name is not among them. Names are
// compared with their "=" included: HOME=/x replaces HOME=/root but leaves an inherited HOMEPAGE=y
// alone.
std::vector<std::string> Environment(const std::vector<std::string>& env) {
  std::vector<std::string> result = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& mine : env) {
      replaced |= entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    }
    if (!replaced) result.emplace_back(entry);
  }
  return result;
}

// The pointers lead into the strings' own buffers, so the vector must outlive them and stay
// unchanged until the spawn is done. The closing null ends the array as argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// argv and env are taken by value because the spawn wants pointers to mutable characters. The path
// is used as given, since posix_spawn does not search PATH.
pid_t Start(std::vector<std::string> argv, std::vector<std::string> env, const RunFolder& dir) {
  std::vector<char*> argp = Pointers(argv), envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// The test's own disposition of the signals, ignored while a child is started so that it
// inherits them so, then as before. Children are started one at a time, since the disposition is
// the whole process's.
class IgnoredWhileStarting {
 public:
  // The lock is taken before any disposition changes, and the destructor restores the old ones
  // before lock_ lets go, so two starts never see each other's changes.
  explicit IgnoredWhileStarting(const std::vector<int>& signals) : lock_(Mutex()) {
    for (int s : signals) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      saved_.emplace_back(s, sigaction_t{});
      sigaction(s, &ignore, &saved_.back().second);
    }
  }
  ~IgnoredWhileStarting() {
    for (auto& [s, old] : saved_) sigaction(s, &old, nullptr);
  }
  IgnoredWhileStarting(const IgnoredWhileStarting&) = delete;
  IgnoredWhileStarting& operator=(const IgnoredWhileStarting&) = delete;

 private:
  using sigaction_t = struct sigaction;
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::lock_guard<std::mutex> lock_;
  std::vector<std::pair<int, sigaction_t>> saved_;
};

// Standard input from the folder's file in, standard output to the pipe's write end or /dev/full,
// standard error to the folder's file err or the pipe.
void Redirect(posix_spawn_file_actions_t& actions, const RunningTool::Launch& launch,
              const std::string& dir, int writeEnd) {
  posix_spawn_file_actions_addopen(&actions, 0, (dir + "/in").c_str(), O_RDONLY, 0);
  if (launch.output == RunningTool::Output::Pipe) {
    // The copy made by dup2 does not carry O_CLOEXEC, so the child keeps descriptor 1 while both
    // original pipe ends close at its exec.
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  }
  if (launch.errors == RunningTool::Errors::OnOutput) {
    // This must follow the setting of descriptor 1, as it copies whatever 1 refers to by then.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
}

// No signal blocked, and the usual ending signals at their default action but for the ignored.
void Signals(posix_spawnattr_t& attributes, const std::vector<int>& ignored) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, s);
  // A signal left in this set would be put back to its default in the child, undoing the ignoring
  // it is to inherit. With SIGPIPE ignored, the set holds SIGHUP, SIGINT and SIGTERM.
  for (int s : ignored) sigdelset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

ToolRun RunToEnd(const std::vector<std::string>& argv, const std::string& input,
                 const std::vector<std::string>& env, std::chrono::seconds deadline) {
  RunFolder dir;
  // The temporary stream closes at the end of this statement, so the input is wholly in the file
  // before the child opens it.
  std::ofstream(dir / "in", std::ios::binary) << input;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Start(argv, Environment(env), dir);
  ToolRun run;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() - start > deadline) {
      if (pid > 0) kill(pid, SIGKILL);
      // After SIGKILL the wait may block, as the child is sure to end; it is repeated when a
      // signal interrupts it.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.killedAtDeadline = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.took = std::chrono::steady_clock::now() - start;
  // An exit with 3 gives 3, an end by SIGSEGV gives -1. A run past its deadline gives -1 even if
  // the program exited just before the kill.
  run.exitStatus = WIFEXITED(status) && !run.killedAtDeadline ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(dir / "out");
  run.err = ReadFile(dir / "err");
  return run;
}

RunningTool::RunningTool(const Launch& launch) {
  if (launch.args.empty()) throw std::runtime_error("no program to start");
  std::string pattern = (fs::temp_directory_path() / "running-tool-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::ofstream(dir_ + "/in", std::ios::binary) << launch.input;
  int ends[2] = {-1, -1};
  if (launch.output == Output::Pipe) {
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    readEnd_ = ends[0];
  }
  std::vector<std::string> argv = launch.args, env = Environment(launch.env);
  std::vector<char*> argp = Pointers(argv), envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Redirect(actions, launch, dir_, ends[1]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  Signals(attributes, launch.ignored);
  pid_t pid = -1;
  int rc = 0;
  {
    // The block ends right after the spawn, so the test's own dispositions are back before
    // anything else happens.
    IgnoredWhileStarting ignored(launch.ignored);
    rc = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, reading would never reach the end of the output, even
  // after the child had gone.
  if (ends[1] >= 0) close(ends[1]);
  if (rc != 0) {
    // No destructor runs for an object whose constructor throws, so the read end is closed here.
    CloseOutput();
    throw std::runtime_error("cannot start " + argv[0]);
  }
  pid_ = pid;
}

RunningTool::~RunningTool() {
  // Only a real child's id: kill(-1) or kill(0) would reach every process or the whole group.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  CloseOutput();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// Lines already in buffer_ are served first, even with a bound of zero or a closed pipe. With
// "a\nb" buffered it returns "a" and keeps "b" until its LF arrives; text without an LF at the end
// of the output is not returned.
std::optional<std::string> RunningTool::NextLine(Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      out_ += line + "\n";
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (readEnd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{readEnd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew
    // and decides whether to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(readEnd_, chunk, sizeof chunk);
    if (got == 0) return std::nullopt;
    if (got > 0) buffer_.append(chunk, static_cast<size_t>(got));
  }
}

// The bound starts afresh for each line, so three lines with 20 seconds each may take up to a
// minute.
std::vector<std::string> RunningTool::Lines(size_t count, Clock::duration bound) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    std::optional<std::string> line = NextLine(bound);
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

void RunningTool::CloseOutput() {
  if (readEnd_ >= 0) close(readEnd_);
  // With -1 here a second call does nothing, and NextLine stops once the buffered lines are used
  // up.
  readEnd_ = -1;
}

void RunningTool::Signal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

int RunningTool::Exit(Clock::duration bound) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + bound;
  int status = 0;
  for (;;) {
    // The child is looked at before the clock, so a zero bound still notices one that has already
    // ended.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) {
      pid_ = -1;  // not a child of this process any more: never to be killed
      return -1;
    }
    // pid_ is kept here, so Exit may be called again and the destructor can still kill the
    // program.
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once waited for, the id may be given to another process, so it is forgotten and later signals
  // go nowhere.
  pid_ = -1;
  while (NextLine(std::chrono::milliseconds(0))) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives -1 when SIGTERM itself ends the program; only one that catches it and exits yields a
// status.
int RunningTool::Stop(Clock::duration bound) {
  if (pid_ <= 0) return -1;
  Signal(SIGTERM);
  return Exit(bound);
}

bool RunningTool::RunsAfter(Clock::duration wait) const {
  std::this_thread::sleep_for(wait);
  // With WNOHANG, waitpid returns 0 only for a child that has not ended yet.
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

// The file is read anew on each call, so a running program shows what it has written so far. With
// Errors::OnOutput there is no such file and the result is empty.
std::string RunningTool::Err() const {
  return ReadFile(dir_ + "/err");
}

}  // namespace idtest
