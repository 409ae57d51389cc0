/*
 * Runs a private dbus-daemon as a child process and learns its address through a pipe. The
 * constructor writes the configuration into the temporary folder, forks, and blocks until the
 * child has printed its address line, which is also the sign that the bus can be used. Stop ends
 * and reaps the child, both for the destructor and for a constructor that fails. The environment
 * changes only when MakeSessionBus is called.
 */
#include "notify/PrivateSessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace idtest {

namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
// The daemon writes its address on this descriptor once it listens.
constexpr int kAddressFd = 3;

void WriteConfig(const std::string& file, const std::string& socket) {
  std::ofstream out(file);
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << socket
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  if (!out) throw std::runtime_error("cannot write " + file);
}

// The daemon's first line on the pipe, within ten seconds.
std::string ReadAddress(int fd) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    pollfd wait{fd, POLLIN, 0};
    // A daemon that dies early, or a failed exec, closes the write end, so read gives 0 and the
    // wait ends. This needs the parent's own write end closed first.
    if (::poll(&wait, 1, 10'000) <= 0 || ::read(fd, &c, 1) != 1) {
      throw std::runtime_error(
          "dbus-daemon gave no address (is the dbus-daemon package installed?)");
    }
    line += c;
  }
  line.pop_back();
  return line;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  const std::string config = folder_.Path() + "/session.conf";
  WriteConfig(config, folder_.Path() + "/bus");
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const std::string configOption = "--config-file=" + config;
  const std::string addressOption = "--print-address=" + std::to_string(kAddressFd);
  const std::string logPath = folder_.Path() + "/dbus-daemon.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    // The daemon ends with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(pipeFds[1], kAddressFd);
    // Its complaints (a root daemon that may not raise its descriptor limit) go to its log.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) dup2(log, STDERR_FILENO);
    execl(kDaemon, kDaemon, "--nofork", "--nopidfile", configOption.c_str(), addressOption.c_str(),
          static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  ::close(pipeFds[1]);
  try {
    if (pid_ < 0) throw std::runtime_error("fork failed");
    address_ = ReadAddress(pipeFds[0]);
  } catch (...) {
    ::close(pipeFds[0]);
    // The destructor doesn't run for a constructor that throws, so the child must be reaped here.
    Stop();
    throw;
  }
  ::close(pipeFds[0]);
}

PrivateSessionBus::~PrivateSessionBus() {
  Stop();
}

void PrivateSessionBus::Stop() {
  // Without this guard a pid of -1 would make kill signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void PrivateSessionBus::MakeSessionBus() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace idtest
