/// \file
/// A file descriptor the notifier owns, closed on every path.
#pragma once

#include <unistd.h>

#include <utility>

namespace inboxcount {

/// Owns one descriptor (or none: -1) and closes it at the end.
class TOwnedFd {
 public:
  explicit TOwnedFd(int fd = -1) : fd_(fd) {}
  TOwnedFd(TOwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TOwnedFd& operator=(TOwnedFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~TOwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace inboxcount
