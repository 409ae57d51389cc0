#include "IdIOHandlerSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "IdDeadline.h"

namespace idimap {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Owns a descriptor until it is handed over with release().
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Waits at most timeoutMs (-1: no limit) for a connect() in progress to finish; gives its
// errno (0 on success, ETIMEDOUT when the wait ran out, ECANCELED when stopped).
int FinishConnect(int fd, int timeoutMs, const TIdStopSignal* stop) {
  const int ready = PollSocket(fd, POLLOUT, timeoutMs, stop);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return errno;
  return error;
}

void SetOption(int fd, int level, int name, int value) {
  // Hints and probes only: a socket that refuses one still works.
  (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

// With these values a silent peer is given up after about 120 seconds: 60 idle, then six
// unanswered probes 10 seconds apart.
void SetKeepAlive(int fd) {
  SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 60);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 6);
}

// connect() within timeoutMs (-1: the system's own limit), heeding stop; gives its errno, 0 on
// success. Only a blocking connect without a stop needs no wait of its own.
int ConnectWithin(int fd, const addrinfo& address, int timeoutMs, const TIdStopSignal* stop) {
  if (timeoutMs < 0 && stop == nullptr) {
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    return errno == EINTR ? FinishConnect(fd, -1, nullptr) : errno;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int error = 0;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) < 0) {
    error = (errno == EINPROGRESS || errno == EINTR) ? FinishConnect(fd, timeoutMs, stop) : errno;
  }
  if (error == 0 && ::fcntl(fd, F_SETFL, flags) < 0) error = errno;
  return error;
}

struct ConnectOptions {
  bool noDelay;
  bool keepAlive;
  int timeoutMs;  // for this address: what is left of the whole deadline; -1 no limit
  const TIdStopSignal* stop;
};

// Connects one resolved address; gives the descriptor, or -1 with the errno in error.
int ConnectAddress(const addrinfo& address, const ConnectOptions& options, int& error) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  if (fd.get() < 0) {
    error = errno;
    return -1;
  }
  error = ConnectWithin(fd.get(), address, options.timeoutMs, options.stop);
  if (error != 0) return -1;
  if (options.noDelay) SetOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  if (options.keepAlive) SetKeepAlive(fd.get());
  return fd.release();
}

}  // namespace

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
  // A subclass's part is already destroyed here, so only the TCP side can be closed; what a
  // subclass has to do on closing belongs in its own destructor.
  CloseSocket();
}

void TIdIOHandlerSocket::Open() {
  OpenSocket();
}

void TIdIOHandlerSocket::Close() {
  CloseSocket();
}

void TIdIOHandlerSocket::OpenSocket() {
  if (Connected()) throw EIdAlreadyConnected(IdText::AlreadyConnected);
  if (Host.empty()) throw EIdHostRequired(u"");
  if (Port == 0) throw EIdPortRequired(u"");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(ToUtf8(Host).c_str(), std::to_string(Port).c_str(), &hints, &found);
  if (rc != 0) RaiseResolverError(rc);
  AddrInfoPtr list(found);

  int error = EHOSTUNREACH;  // stays only if the resolver gave no address at all
  const TIdDeadline deadline(ConnectTimeout > 0 ? ConnectTimeout : -1);
  for (const addrinfo* address = list.get(); address != nullptr; address = address->ai_next) {
    const int leftMs = deadline.RemainingMs();
    if (leftMs == 0) {
      error = ETIMEDOUT;
      break;
    }
    int fd = ConnectAddress(*address, {NoDelay, KeepAlive, leftMs, StopSignal}, error);
    if (fd >= 0) {
      fd_ = fd;
      ResetInput();
      return;
    }
    if (error == ECANCELED) break;  // stopped: no other address either
  }
  RaiseSocketError(error);
}

void TIdIOHandlerSocket::CloseSocket() noexcept {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Makes a repeated close do nothing. With the old number kept, the destructor after Close()
  // could close a descriptor the system has since given to something else.
  fd_ = -1;
  ResetInput();
}

bool TIdIOHandlerSocket::WaitReadable(int milliseconds) const {
  if (fd_ < 0) throw EIdNotConnected(IdText::NotConnected);
  SetOption(fd_, IPPROTO_TCP, TCP_QUICKACK, 1);
  const int ready = PollSocket(fd_, POLLIN, milliseconds, StopSignal);
  if (ready < 0) RaiseSocketError(errno);
  return ready > 0;  // POLLIN, POLLHUP or POLLERR: a read will tell which
}

bool TIdIOHandlerSocket::LookReadable(int milliseconds) const {
  if (fd_ < 0) throw EIdNotConnected(IdText::NotConnected);
  SetOption(fd_, IPPROTO_TCP, TCP_QUICKACK, 1);
  const int ready = LookAtSocket(fd_, POLLIN, milliseconds, StopSignal, WakeHandle);
  if (ready < 0) RaiseSocketError(errno);
  return ready > 0;
}

bool TIdIOHandlerSocket::RawReadable(int milliseconds) {
  return LookReadable(milliseconds);
}

size_t TIdIOHandlerSocket::RawRecv(char* buffer, size_t size, int timeoutMs) {
  if (!WaitReadable(timeoutMs)) throw EIdReadTimeout(IdText::ReadTimeout);
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) RaiseSocketError(errno);
  }
}

void TIdIOHandlerSocket::RawSend(const char* data, size_t size) {
  if (fd_ < 0) throw EIdNotConnected(IdText::NotConnected);
  while (size > 0) {
    // send() may take only part of the data: if it takes 4096 of 10000 bytes, the next call starts
    // at byte 4096 with 5904 to go. No time limit applies; the call blocks while the socket's send
    // buffer is full.
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace idimap
