/*
 * Accepts TLS clients one at a time on a thread of its own and passes their decrypted traffic to a
 * plain upstream server and back. Serve does the handshake and connects upstream, then Relay runs
 * until either side ends, a hook closes the connection or Stop is called. The hook and the
 * recorded lines are shared with the calling threads under mutex_. A pipe polled beside the
 * sockets lets Stop wake the thread.
 */
#include "support/TlsRecordingProxy.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/LoopbackSockets.h"

namespace {

const char* const kWho = "TlsRecordingProxy";

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Cuts complete lines off the front of a buffer; the rest waits for more bytes.
template <typename OnLine>
void TakeLines(std::string& buffer, OnLine onLine) {
  // With "A1 NOOP\r\nA2" in the buffer, onLine gets "A1 NOOP" and "A2" stays. The line is erased
  // before the call, so when onLine returns false that line is used up and later ones remain.
  for (size_t lf; (lf = buffer.find('\n')) != std::string::npos;) {
    std::string line = buffer.substr(0, lf);
    buffer.erase(0, lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!onLine(line)) return;
  }
}

}  // namespace

struct TlsRecordingProxy::Connection {
  Fd client;
  Fd upstream;
  SSL* ssl = nullptr;
  // This body runs before the Fd members are destroyed, so close_notify can still go out on the
  // open client socket.
  ~Connection() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
};

void TlsRecordingProxy::SslCtxDeleter::operator()(void* ctx) const noexcept {
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx));
}

TlsRecordingProxy::TlsRecordingProxy(Options options) : options_(std::move(options)) {}

TlsRecordingProxy::~TlsRecordingProxy() {
  Stop();
}

void TlsRecordingProxy::Start() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("TlsRecordingProxy: SSL_CTX_new failed");
  ctx_.reset(ctx);
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("TlsRecordingProxy: cannot load " + options_.certFile + " / " +
                             options_.keyFile);
  }
  listenFd_ = loopback::ListenOn(kWho, options_.address, options_.port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) loopback::FailWithErrno(kWho, "pipe");
  // The thread starts last because Serve uses the context, the listening socket and the pipe at
  // once.
  thread_ = std::thread([this] { Serve(); });
}

// The byte is never read, so the pipe stays readable and ends Relay first and then Serve. The
// descriptors are closed only after the join, as the thread polls them. A hook must not call this:
// it runs on the thread being joined.
void TlsRecordingProxy::Stop() {
  if (thread_.joinable()) {
    const char byte = 1;
    (void)!::write(stopPipe_[1], &byte, 1);
    thread_.join();
  }
  for (int* fd : {&listenFd_, &stopPipe_[0], &stopPipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void TlsRecordingProxy::SetHook(ClientLineHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::vector<std::string>> TlsRecordingProxy::ClientLines() const {
  std::lock_guard lock(mutex_);
  return clientLines_;
}

std::vector<std::vector<std::string>> TlsRecordingProxy::ServerLines() const {
  std::lock_guard lock(mutex_);
  return serverLines_;
}

// The hook is copied and called without the lock, so it may itself call SetHook or ClientLines
// without a deadlock.
TlsRecordingProxy::Answer TlsRecordingProxy::AskHook(const std::string& line) {
  ClientLineHook hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  return hook ? hook(line) : Answer{};
}

// Adds to the newest connection's list, which Serve must have created before.
void TlsRecordingProxy::Record(bool fromClient, const std::string& line) {
  std::lock_guard lock(mutex_);
  (fromClient ? clientLines_ : serverLines_).back().push_back(line);
}

void TlsRecordingProxy::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    Connection connection;
    connection.client.fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection.client.fd < 0) continue;
    {
      // Both lists grow together, so one index means the same connection in each. A client whose
      // handshake fails still leaves an empty entry.
      std::lock_guard lock(mutex_);
      clientLines_.emplace_back();
      serverLines_.emplace_back();
    }
    // A client that never completes the handshake must not hold the proxy for ever.
    const timeval limit{10, 0};
    ::setsockopt(connection.client.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connection.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
    SSL_set_fd(connection.ssl, connection.client.fd);
    ERR_clear_error();
    if (SSL_accept(connection.ssl) != 1) {
      // Freed and cleared here so that the destructor does not call SSL_shutdown after a failed
      // handshake.
      SSL_free(connection.ssl);
      connection.ssl = nullptr;
      continue;
    }
    connection.upstream.fd =
        loopback::ConnectTo(kWho, options_.upstreamAddress, options_.upstreamPort);
    if (connection.upstream.fd < 0) continue;
    Relay(connection);
  }
}

void TlsRecordingProxy::Relay(Connection& c) {
  std::string fromClient, fromServer;
  char buffer[16384];
  for (;;) {
    // Bytes already decrypted inside the SSL object do not make the socket readable, so polling
    // while some are pending could wait for ever.
    if (SSL_pending(c.ssl) == 0) {
      pollfd fds[3] = {
          {c.client.fd, POLLIN, 0}, {c.upstream.fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      if (fds[1].revents != 0) {
        ssize_t n = ::recv(c.upstream.fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;  // the server closed: so does the proxy, towards the client
        fromServer.append(buffer, static_cast<size_t>(n));
        // Recorded before the client can see it, so a test that has its answer finds the line.
        TakeLines(fromServer, [&](const std::string& line) {
          Record(false, line);
          return true;
        });
        // Server bytes go on as they came, so an unfinished line reaches the client at once but is
        // recorded only when its LF arrives.
        if (SSL_write(c.ssl, buffer, static_cast<int>(n)) <= 0) return;
      }
      if (fds[0].revents == 0) continue;
    }
    ERR_clear_error();
    // The receive limit set in Serve still applies, so a record that arrives only in part ends the
    // connection instead of blocking. Quiet clients are not cut off, since poll waits for them
    // first.
    const int n = SSL_read(c.ssl, buffer, sizeof buffer);
    if (n <= 0) return;  // close_notify or a broken connection
    fromClient.append(buffer, static_cast<size_t>(n));
    bool end = false;
    // Client bytes go upstream only as whole lines, each rebuilt with CR LF. A line is recorded
    // before the hook sees it; an answer with neither relay nor reply drops it silently.
    TakeLines(fromClient, [&](const std::string& line) {
      Record(true, line);
      const Answer answer = AskHook(line);
      if (answer.relay) {
        const std::string wire = line + "\r\n";
        if (!loopback::SendAll(c.upstream.fd, wire.data(), wire.size())) end = true;
      } else if (!answer.reply.empty()) {
        // TakeLines empties the buffer it is given, so it works on a copy and the reply stays
        // whole for sending.
        std::string own = answer.reply;
        TakeLines(own, [&](const std::string& ownLine) {
          Record(false, ownLine);
          return true;
        });
        if (SSL_write(c.ssl, answer.reply.data(), static_cast<int>(answer.reply.size())) <= 0) {
          end = true;
        }
      }
      if (answer.close) end = true;
      // Returning false leaves later lines from the same read neither recorded nor relayed.
      return !end;
    });
    if (end) return;
  }
}
