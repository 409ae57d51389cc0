/*
 * Plays the server's side of a connection on a thread of its own, one client at a time: Run
 * accepts, and Serve wraps the socket in a ScriptedConn and hands it to the handler or to
 * RunScript. Fill adds what arrives to buffer_, and the read methods take from its front. A
 * connection that ends early travels up as ConnectionEnded and becomes an event in Serve, while
 * other exceptions fail the test. The test's thread and the server's share stop_ and, under
 * mutex_, the recorded lines and events, the count of served connections and currentFd_.
 */
#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <system_error>

namespace idtest {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting read looks whether the server is being stopped.
constexpr std::chrono::milliseconds kSlice{50};

// A read that waited IoTimeout for nothing.
struct ReadTimedOut : ConnectionEnded {
  ReadTimedOut() : ConnectionEnded("timeout") {}
};

// The thread's OpenSSL queue comes first, then errno, then a plain close. errno is copied before
// the calls below can change it. SSL_ERROR_SYSCALL with an empty queue and errno 0 means the peer
// went away, so it gives the same text as close_notify. Without ssl the code is 0 and only the
// queue can tell the reason.
std::string OpenSSLReason(const SSL* ssl, int ret) {
  const int code = ssl ? SSL_get_error(ssl, ret) : 0;
  const int savedErrno = errno;
  std::string text;
  if (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : "OpenSSL error " + std::to_string(e);
  } else if (code == SSL_ERROR_SYSCALL && savedErrno != 0) {
    text = std::strerror(savedErrno);
  } else if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
    text = "client closed";
  } else {
    text = "SSL_get_error " + std::to_string(code);
  }
  // Only the oldest entry was taken above; one left over would make a later SSL_get_error on this
  // thread report a failure that is not its own.
  ERR_clear_error();
  return text;
}

void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. To the kernel a timeout of 0 would mean no limit at all.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// --- ScriptedConn --------------------------------------------------------------------------------

ScriptedConn::ScriptedConn(ScriptedServer& server, int fd, int index)
    : server_(server), fd_(fd), index_(index) {
  // Blocking sends and the TLS handshake end after IoTimeout at the latest.
  SetTimeouts(fd_, server_.options_.IoTimeout);
}

ScriptedConn::~ScriptedConn() {
  ssl_.reset();
  CloseFd();
}

// Forgets currentFd_ and closes under one lock, so the server's destructor cannot shut down a
// number that the system has meanwhile given to another file. Later calls find fd_ at -1 and do
// nothing.
void ScriptedConn::CloseFd() {
  std::lock_guard lock(server_.mutex_);
  if (fd_ < 0) return;
  if (server_.currentFd_ == fd_) server_.currentFd_ = -1;
  ::close(fd_);
  fd_ = -1;
}

void ScriptedConn::Fill() {
  if (fd_ < 0) throw ConnectionEnded("closed by the server");
  const auto deadline = Clock::now() + server_.options_.IoTimeout;
  // Bytes that OpenSSL has already decrypted no longer show up in poll, so waiting for the socket
  // could time out with data at hand.
  while (!(ssl_ && SSL_pending(ssl_.get()) > 0)) {
    if (server_.Stopping()) throw ConnectionEnded("server stopped");
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kSlice.count()));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) throw ConnectionEnded(std::strerror(errno));
    if (Clock::now() >= deadline) throw ReadTimedOut();
  }
  char chunk[16384];
  if (ssl_) {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) throw ConnectionEnded(OpenSSLReason(ssl_.get(), n));
    buffer_.append(chunk, static_cast<size_t>(n));
    return;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return;
    }
    if (n == 0) throw ConnectionEnded("client closed");
    if (errno != EINTR) throw ConnectionEnded(std::strerror(errno));
  }
}

// Takes the text up to the first LF and leaves the rest for the next read: "A1 NOOP\r\nA2" gives
// "A1 NOOP" and keeps "A2". A bare LF ends a line too, and an unfinished line is not recorded.
// IoTimeout starts anew with each Fill, not with each line.
std::string ScriptedConn::ReadLine() {
  for (;;) {
    const size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      server_.Record(line);
      return line;
    }
    Fill();
  }
}

std::string ScriptedConn::ReadBytes(size_t count) {
  while (buffer_.size() < count) Fill();
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

std::string ScriptedConn::ReadSome() {
  if (buffer_.empty()) Fill();
  return std::exchange(buffer_, {});
}

// Reads by line so that what arrives is still recorded. ReadTimedOut derives from ConnectionEnded
// and has to be caught first, or a silent client would count as closed. A server being stopped
// also gives true.
bool ScriptedConn::WaitForClose() {
  try {
    for (;;) ReadLine();
  } catch (const ReadTimedOut&) {
    return false;
  } catch (const ConnectionEnded&) {
    return true;
  }
}

void ScriptedConn::Send(std::string_view bytes) {
  if (!ssl_) return SendRaw(bytes);
  while (!bytes.empty()) {
    ERR_clear_error();
    // SSL_write takes no MSG_NOSIGNAL; a vanished client raises no SIGPIPE on the server's thread
    // because Run blocks it there.
    const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) throw ConnectionEnded("send failed: " + OpenSSLReason(ssl_.get(), n));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ScriptedConn::SendRaw(std::string_view bytes) {
  if (fd_ < 0) throw ConnectionEnded("closed by the server");
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ConnectionEnded(std::string("send failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ScriptedConn::StartTLS() {
  SSL_CTX* ctx = server_.TLSContext();
  if (ctx == nullptr) throw std::logic_error("ScriptedServer: no TLS certificate configured");
  // These bytes have left the socket, so SSL_accept cannot see them; kept, they would later be
  // read as if they had come over TLS.
  if (!buffer_.empty()) {
    server_.Event("plaintext before the handshake dropped: " + buffer_);
    buffer_.clear();
  }
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd_) != 1) throw std::runtime_error("ScriptedServer: SSL_new");
  ERR_clear_error();
  const int ret = SSL_accept(ssl.get());
  if (ret != 1) {
    const std::string reason = "handshake failed: " + OpenSSLReason(ssl.get(), ret);
    server_.Event(reason);
    throw ConnectionEnded(reason);
  }
  // Handed over only after a good handshake: until then TLSActive is false and Send writes plain
  // bytes.
  ssl_ = std::move(ssl);
}

void ScriptedConn::Close(bool closeNotify) {
  if (fd_ < 0) return;
  if (ssl_ && closeNotify) {
    ERR_clear_error();
    // One call sends close_notify without waiting for the client's; WaitForClose reads on for
    // that.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  // FIN first, then wait for the client's close: closing with unread input would send RST.
  // What the client still sends is read (over TLS too) and recorded.
  ::shutdown(fd_, SHUT_WR);
  WaitForClose();
  ssl_.reset();
  CloseFd();
}

void ScriptedConn::Reset() {
  if (fd_ < 0) return;
  ssl_.reset();
  linger abort{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  CloseFd();
}

// --- ScriptedServer ------------------------------------------------------------------------------

ScriptedServer::ScriptedServer(Options options) : options_(std::move(options)) {
  const ServerTLS& tls = options_.TLS;
  if (!tls.Certificate.CertFile.empty()) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_ ||
        SSL_CTX_use_certificate_chain_file(ctx_.get(), tls.Certificate.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), tls.Certificate.KeyFile.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("ScriptedServer: " + OpenSSLReason(nullptr, 0));
    }
    if (tls.MaxVersion != 0 && tls.MaxVersion < TLS1_2_VERSION) {
      // OpenSSL 3 refuses TLS 1.1 and older at its default security level.
      SSL_CTX_set_security_level(ctx_.get(), 0);
      SSL_CTX_set_cipher_list(ctx_.get(), "DEFAULT:@SECLEVEL=0");
    }
    if (tls.MinVersion != 0) SSL_CTX_set_min_proto_version(ctx_.get(), tls.MinVersion);
    if (tls.MaxVersion != 0) SSL_CTX_set_max_proto_version(ctx_.get(), tls.MaxVersion);
  } else if (options_.Mode == Security::ImplicitTLS) {
    throw std::logic_error("ScriptedServer: ImplicitTLS needs TLS.Certificate");
  }

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still 0, so bind picks a free one, and getsockname writes it back for
  // port_.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(listenFd_, 16) < 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    const int error = errno;
    ::close(listenFd_);
    throw std::system_error(error, std::generic_category(), "ScriptedServer: listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because Run uses ctx_, listenFd_ and options_ without a lock, and because a
  // constructor that throws must not leave a running thread behind.
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  {
    // Wakes a handshake or send blocked on the current connection.
    std::lock_guard lock(mutex_);
    if (currentFd_ >= 0) ::shutdown(currentFd_, SHUT_RDWR);
  }
  // Joined before listenFd_ is closed, since Run polls it until it sees stop_.
  thread_.join();
  ::close(listenFd_);
}

SSL_CTX* ScriptedServer::TLSContext() const {
  return ctx_.get();
}

void ScriptedServer::Run() {
  // A client that goes away must not end the test process with SIGPIPE; blocking it here
  // affects this thread only, so the client's own handling stays under test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  int index = 0;
  // Wakes every 50 ms to look at stop_. Serve runs inside the loop, so a second client waits in
  // the listen backlog until the first is done, and index rises only with accepted connections.
  while (!Stopping()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd, index++);
  }
}

void ScriptedServer::Serve(int fd, int index) {
  {
    std::lock_guard lock(mutex_);
    currentFd_ = fd;
  }
  Event("connection " + std::to_string(index));
  {
    // The inner block destroys conn, and with it closes the socket, before the connection is
    // counted: whoever WaitForConnections lets go finds it closed.
    ScriptedConn conn(*this, fd, index);
    try {
      if (options_.Mode == Security::ImplicitTLS && !options_.RawTLS) conn.StartTLS();
      if (options_.Handler) {
        options_.Handler(conn);
      } else {
        RunScript(conn);
      }
      conn.Close();
    } catch (const ConnectionEnded& ended) {
      Event(ended.what());
    } catch (const std::exception& error) {
      // An exception leaving the thread would end the whole test process, so it becomes a test
      // failure.
      ADD_FAILURE() << "scripted server: " << error.what();
      Event(std::string("error: ") + error.what());
    }
  }
  std::lock_guard lock(mutex_);
  ++connectionsServed_;
  served_.notify_all();
}

void ScriptedServer::RunScript(ScriptedConn& conn) {
  if (!options_.Greeting.empty()) conn.SendLine(options_.Greeting);
  for (const ScriptStep& step : options_.Script) {
    if (!step.Expect.empty()) {
      std::string line;
      try {
        line = conn.ReadLine();
      } catch (const ReadTimedOut&) {
        // Silence fails the test here, since the script still wanted a line; a client that closes
        // instead only leaves an event.
        ADD_FAILURE() << "scripted server: no line from the client, expected \"" << step.Expect
                      << "\"";
        throw;
      }
      const bool matches =
          step.Regex ? std::regex_match(line, std::regex(step.Expect)) : line == step.Expect;
      if (!matches) {
        ADD_FAILURE() << "scripted server: expected \"" << step.Expect << "\", got \"" << line
                      << "\"";
        Event("mismatch: " + line);
        return;
      }
    }
    if (!step.Reply.empty()) conn.Send(step.Reply);
    switch (step.After) {
      case Then::Continue:
        break;
      case Then::StartTLS:
        conn.StartTLS();
        break;
      case Then::Close:
        return;
      case Then::Reset:
        conn.Reset();
        return;
      case Then::Hang:
        conn.WaitForClose();
        return;
    }
  }
  while (!conn.Closed()) Answer(conn, conn.ReadLine());
}

// Splits tag and command at white space and echoes the tag as it came: "c2 noop" gives "c2 OK NOOP
// completed". After LOGOUT, Close sets fd_ to -1, which ends RunScript's loop.
void ScriptedServer::Answer(ScriptedConn& conn, const std::string& line) {
  std::istringstream words(line);
  std::string tag, command;
  words >> tag >> command;
  command = Upper(command);
  if (command == "LOGOUT") {
    conn.Send("* BYE logging out\r\n" + tag + " OK LOGOUT completed\r\n");
    conn.Close();
  } else if (command == "CAPABILITY") {
    conn.Send("* CAPABILITY IMAP4rev1\r\n" + tag + " OK CAPABILITY completed\r\n");
  } else if (command == "NOOP") {
    conn.Send(tag + " OK NOOP completed\r\n");
  } else {
    conn.Send(tag + " BAD unexpected command\r\n");
  }
}

// Record and Event take mutex_ themselves; calling them with it held would deadlock.
void ScriptedServer::Record(const std::string& line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
}

void ScriptedServer::Event(const std::string& text) {
  std::lock_guard lock(mutex_);
  events_.push_back(text);
}

std::vector<std::string> ScriptedServer::ReceivedLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> ScriptedServer::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool ScriptedServer::WaitForConnections(int count) const {
  std::unique_lock lock(mutex_);
  // count is a total since the start: with two connections already served, a wait for 2 returns
  // true at once.
  return served_.wait_for(lock, options_.IoTimeout, [&] { return connectionsServed_ >= count; });
}

int ScriptedServer::ConnectionsServed() const {
  std::lock_guard lock(mutex_);
  return connectionsServed_;
}

}  // namespace idtest
