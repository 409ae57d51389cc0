/*
 * Opens, connects and writes to IPv4 TCP sockets. ListenOn and ConnectTo build the address before
 * they create a socket, so a malformed address throws with no descriptor to close. A descriptor
 * they return belongs to the caller, who must close it.
 */
#include "support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace loopback {

void FailWithErrno(const std::string& who, const std::string& what) {
  throw std::runtime_error(who + ": " + what + ": " + std::strerror(errno));
}

sockaddr_in IPv4Address(const std::string& who, const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error(who + ": not an IPv4 address: " + address);
  }
  return sa;
}

int ListenOn(const std::string& who, const std::string& address, int port) {
  const sockaddr_in sa = IPv4Address(who, address, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) FailWithErrno(who, "socket");
  const auto fail = [&](const std::string& what) {
    // close may change errno, so the value is saved and put back for FailWithErrno to describe.
    const int error = errno;
    ::close(fd);
    errno = error;
    FailWithErrno(who, what);
  };
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    fail("bind " + address + ":" + std::to_string(port));
  }
  if (::listen(fd, 8) != 0) fail("listen");
  return fd;
}

// A failed connection gives -1, but a malformed address still throws from IPv4Address.
int ConnectTo(const std::string& who, const std::string& address, int port) {
  const sockaddr_in sa = IPv4Address(who, address, port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop goes on from there: after 3 of 10 bytes it
// offers the other 7. A call interrupted by a signal is repeated.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace loopback
