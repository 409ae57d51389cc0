/*
 * Binds a socket to loopback and fills its accept queue with connections of its own, which stay
 * open until the destructor closes them with the listener.
 */
#include "support/FullListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace idtest {

FullListener::FullListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the system choose; getsockname then writes the real port into the same struct,
  // which the fillers connect to.
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(fd_, 0), 0);
  EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port_ = ntohs(address.sin_port);
  for (int& filler : fillers_) {
    // Non-blocking, because a connect that finds the queue full would otherwise stall the
    // constructor.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
  }
  // The fillers' handshakes complete on loopback at once; what is left is a full queue.
  pollfd p[3];
  for (int i = 0; i < 3; ++i) p[i] = {fillers_[i], POLLOUT, 0};
  (void)::poll(p, 3, 1000);
}

FullListener::~FullListener() {
  for (int filler : fillers_) {
    if (filler >= 0) ::close(filler);
  }
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace idtest
