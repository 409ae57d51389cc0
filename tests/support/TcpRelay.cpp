#include "support/TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("TcpRelay: " + what + ": " + std::strerror(errno));
}

sockaddr_in MakeAddress(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("TcpRelay: not an IPv4 address: " + address);
  }
  return sa;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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

}  // namespace

struct TcpRelay::Pair {
  int client = -1;
  int upstream = -1;
  bool frozen = false;
  ~Pair() {
    CloseFd(client);
    CloseFd(upstream);
  }
};

TcpRelay::TcpRelay(Options options) : options_(std::move(options)) {}

TcpRelay::~TcpRelay() {
  Stop();
}

void TcpRelay::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) Fail("socket");
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in sa = MakeAddress(options_.address, options_.port);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    Fail("bind " + options_.address + ":" + std::to_string(options_.port));
  }
  if (::listen(listenFd_, 8) != 0) Fail("listen");
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe");
  thread_ = std::thread([this] { Serve(); });
}

void TcpRelay::Stop() {
  if (thread_.joinable()) {
    stopping_.store(true);
    const char byte = 1;
    (void)!::write(wakePipe_[1], &byte, 1);
    thread_.join();
  }
  pairs_.clear();
  for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) CloseFd(*fd);
}

void TcpRelay::Freeze() {
  {
    std::lock_guard lock(mutex_);
    freezeAsked_ = true;
  }
  const char byte = 1;
  (void)!::write(wakePipe_[1], &byte, 1);
  // The mark is set on the relay's thread before it polls again; wait until it has been.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!freezeAsked_) return;
    }
    std::this_thread::yield();
  }
}

void TcpRelay::Serve() {
  char buffer[16384];
  while (!stopping_.load()) {
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    std::vector<std::pair<Pair*, bool>> owners;  // the pair and whether the fd is its client
    for (const auto& p : pairs_) {
      if (p->frozen) continue;
      fds.push_back({p->client, POLLIN, 0});
      owners.emplace_back(p.get(), true);
      fds.push_back({p->upstream, POLLIN, 0});
      owners.emplace_back(p.get(), false);
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      while (::read(wakePipe_[0], buffer, sizeof buffer) > 0) {
      }
      std::lock_guard lock(mutex_);
      if (freezeAsked_) {
        for (const auto& p : pairs_) p->frozen = true;
        freezeAsked_ = false;
      }
      continue;  // the frozen ones must not be read below
    }
    std::vector<Pair*> ended;
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Pair* pair = owners[k - 2].first;
      const bool fromClient = owners[k - 2].second;
      const ssize_t n = ::recv(fds[k].fd, buffer, sizeof buffer, 0);
      if (n <= 0 ||
          !SendAll(fromClient ? pair->upstream : pair->client, buffer, static_cast<size_t>(n))) {
        ended.push_back(pair);
      }
    }
    for (Pair* pair : ended) {
      std::erase_if(pairs_, [pair](const std::unique_ptr<Pair>& p) { return p.get() == pair; });
    }
    if (fds[0].revents != 0) {
      auto pair = std::make_unique<Pair>();
      pair->client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (pair->client < 0) continue;
      ++accepted_;
      pair->upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in up = MakeAddress(options_.upstreamAddress, options_.upstreamPort);
      if (pair->upstream < 0 ||
          ::connect(pair->upstream, reinterpret_cast<const sockaddr*>(&up), sizeof up) != 0) {
        continue;  // the client sees its connection closed
      }
      pairs_.push_back(std::move(pair));
    }
  }
}
