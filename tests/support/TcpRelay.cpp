/*
 * Copies bytes between each client and its own upstream connection on a single thread that sleeps
 * in poll over the sockets not frozen. Stop and Freeze set a flag and then write a byte into
 * wakePipe_, which wakes that thread. Only the thread touches pairs_ until Stop has joined it, so
 * Freeze asks it to mark the pairs and waits for the answer.
 */
#include "support/TcpRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/LoopbackSockets.h"

namespace {

const char* const kWho = "TcpRelay";

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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
  listenFd_ = loopback::ListenOn(kWho, options_.address, options_.port);
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) loopback::FailWithErrno(kWho, "pipe");
  thread_ = std::thread([this] { Serve(); });
}

void TcpRelay::Stop() {
  if (thread_.joinable()) {
    // Set before the byte is written; the other way round the thread could drain the byte, see no
    // stop and sleep in poll for good.
    stopping_.store(true);
    const char byte = 1;
    (void)!::write(wakePipe_[1], &byte, 1);
    thread_.join();
  }
  pairs_.clear();
  for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) CloseFd(*fd);
}

// Needs the relay's thread running, since only Serve clears freezeAsked_; otherwise the wait would
// not end.
void TcpRelay::Freeze() {
  {
    std::lock_guard lock(mutex_);
    freezeAsked_ = true;
  }
  const char byte = 1;
  (void)!::write(wakePipe_[1], &byte, 1);
  // The mark is set on the relay's thread before it polls again; wait until it has been.
  std::unique_lock lock(mutex_);
  frozen_.wait(lock, [this] { return !freezeAsked_; });
}

void TcpRelay::Serve() {
  char buffer[16384];
  while (!stopping_.load()) {
    // Slots 0 and 1 are fixed and the pairs start at 2, so fds[k] belongs to owners[k - 2]: with
    // two live pairs, fds[4] is the second one's client.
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
      {
        std::lock_guard lock(mutex_);
        if (freezeAsked_) {
          for (const auto& p : pairs_) p->frozen = true;
          freezeAsked_ = false;
        }
      }
      frozen_.notify_all();
      continue;  // the frozen ones must not be read below
    }
    std::vector<Pair*> ended;
    for (size_t k = 2; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Pair* pair = owners[k - 2].first;
      const bool fromClient = owners[k - 2].second;
      const ssize_t n = ::recv(fds[k].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !loopback::SendAll(fromClient ? pair->upstream : pair->client, buffer,
                                       static_cast<size_t>(n))) {
        // A pair whose two sockets end in one round is listed twice. It is erased only after the
        // loop, as owners still points to it; the second erase then finds nothing.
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
      // Counts the client even when the upstream connection fails.
      ++accepted_;
      pair->upstream = loopback::ConnectTo(kWho, options_.upstreamAddress, options_.upstreamPort);
      if (pair->upstream < 0) continue;  // the client sees its connection closed
      pairs_.push_back(std::move(pair));
    }
  }
}
