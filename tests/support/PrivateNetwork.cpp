#include "PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

std::string SystemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Writes TEXT to a file of /proc in one write, as the kernel wants for id maps and sysctls.
std::string WriteProcFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("cannot open " + path);
  ssize_t n = write(fd, text.data(), text.size());
  std::string error;
  if (n != static_cast<ssize_t>(text.size())) error = SystemError("cannot write " + path);
  close(fd);
  return error;
}

std::string BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket for the loopback interface");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = SystemError("reading the flags of lo");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = SystemError("bringing lo up");
  }
  close(fd);
  return error;
}

size_t ThreadCount() {
  std::error_code ignored;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++count;
  }
  return count;
}

// A user namespace in which the process keeps its own user and group and holds the rights
// that setting up the network needs; the ports below 1024 are opened to everyone in the new
// network, since no program started from here keeps those rights.
std::string EnterAsUser() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::string error = SystemError("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
    if (errno == EINVAL && ThreadCount() > 1) {
      error += " (the process already runs " + std::to_string(ThreadCount()) +
               " threads; a user namespace needs a single-threaded process)";
    } else if (errno == EPERM || errno == ENOSPC) {
      error += " (this system lets no unprivileged user make a user namespace; run as root)";
    }
    return error;
  }
  const std::string self = std::to_string(uid);
  const std::string group = std::to_string(gid);
  for (const auto& [path, text] :
       {std::pair<std::string, std::string>{"/proc/self/setgroups", "deny"},
        {"/proc/self/uid_map", self + " " + self + " 1"},
        {"/proc/self/gid_map", group + " " + group + " 1"}}) {
    if (std::string error = WriteProcFile(path, text); !error.empty()) return error;
  }
  if (std::string error = BringLoopbackUp(); !error.empty()) return error;
  return WriteProcFile("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0");
}

std::string EnterAsRoot() {
  if (unshare(CLONE_NEWNET) != 0) return SystemError("unshare(CLONE_NEWNET)");
  return BringLoopbackUp();
}

}  // namespace

namespace idtest {

const std::string& PrivateNetwork::Enter() {
  static const std::string error = [] {
    std::string e = geteuid() == 0 ? EnterAsRoot() : EnterAsUser();
    if (!e.empty()) return "no private network for this process: " + e;
    // What scripts/in-netns.sh sets: its children, and the tests, know they are inside.
    setenv("ID_IN_NETNS", "1", 1);
    return e;
  }();
  return error;
}

}  // namespace idtest
