// A scripted IMAP server on loopback, plain or TLS, for tests that need a real socket.
//
// It listens on 127.0.0.1 with a port of the system's choice and serves each connection that
// comes, one after another, on its own thread. The sound default: (implicit TLS handshake,)
// the greeting "* OK ready", then the script: each step waits for one line from the client,
// compares it and sends its reply. After the script it answers on its own: LOGOUT with BYE and
// OK (then it closes), CAPABILITY and NOOP with OK, anything else with BAD. A faulty server is
// the default plus one override: a step's Then action (close, reset, hang, STARTTLS) or a whole
// Handler of one's own.
//
//   ScriptedServer server({.Script = {{"C1 LOGIN u p", "C1 OK done\r\n"}}});
//   client.Port = server.Port();
//   ...
//   EXPECT_EQ(server.ReceivedLines(), (std::vector<std::string>{"C1 LOGIN u p", "C2 LOGOUT"}));
//
// Every line the client sends is recorded. A line that differs from the script fails the test
// (ADD_FAILURE, with both lines) and ends the connection. The server never hangs: each read
// waits at most IoTimeout, and the destructor ends the current connection and joins the thread.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/TestCA.h"

namespace idtest {

// The server's side of TLS.
struct ServerTLS {
  TestCertificate Certificate{};  // chain and key the server presents
  int MinVersion = 0;             // 0: OpenSSL's default
  int MaxVersion = 0;             // e.g. TLS1_1_VERSION for a server the client must refuse
};

// What a step does after its reply.
enum class Then {
  Continue,  // next step
  StartTLS,  // server handshake (after a STARTTLS reply), then the next step
  Close,     // closes the connection (close_notify first over TLS)
  Reset,     // aborts the connection: RST instead of FIN
  Hang,      // sends nothing more and waits for the client to close
};

struct ScriptStep {
  std::string Expect{};  // the line the client must send, without CR LF; empty: expects nothing
  std::string Reply{};   // bytes sent after it, exactly as given (lines end in "\r\n")
  Then After = Then::Continue;
  bool Regex = false;  // Expect is an ECMAScript regular expression for the whole line
};

class ScriptedServer;

// Raised inside a handler when the client has closed the connection or a read timed out; the
// server catches it, records it and goes on with the next connection.
struct ConnectionEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One connection, as a handler sees it.
class ScriptedConn {
 public:
  ~ScriptedConn();
  ScriptedConn(const ScriptedConn&) = delete;
  ScriptedConn& operator=(const ScriptedConn&) = delete;

  // One line without its CR LF (recorded). Raises ConnectionEnded at the end or on time-out.
  std::string ReadLine();
  // Exactly count bytes (a literal), not recorded as a line.
  std::string ReadBytes(size_t count);
  // Whatever arrives next, at least one byte (raw: a ClientHello when TLS has not started).
  std::string ReadSome();
  // Reads and discards until the client closes; false when IoTimeout passes first.
  bool WaitForClose();

  void Send(std::string_view bytes);
  void SendLine(std::string_view line) { Send(std::string(line) + "\r\n"); }
  // Bytes on the socket itself, past TLS (to break a TLS stream on purpose).
  void SendRaw(std::string_view bytes);

  // The server's TLS handshake on this connection. Raises ConnectionEnded when it fails; the
  // reason is recorded as an event "handshake failed: <OpenSSL reason>".
  void StartTLS();
  bool TLSActive() const { return ssl_ != nullptr; }

  // Orderly close: over TLS close_notify first (unless closeNotify is false, as many servers
  // do), then FIN; then reads on until the client closes too (recording its lines), so that no
  // unread input turns the close into a reset.
  void Close(bool closeNotify = true);
  // Abortive close: SO_LINGER 0, so the client sees RST (ECONNRESET).
  void Reset();
  bool Closed() const { return fd_ < 0; }

  // Index of this connection, counted from 0.
  int Index() const { return index_; }

 private:
  friend class ScriptedServer;
  ScriptedConn(ScriptedServer& server, int fd, int index);
  void Fill();  // more bytes into buffer_; raises ConnectionEnded
  void CloseFd();

  struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
  };

  ScriptedServer& server_;
  int fd_;
  int index_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  std::string buffer_;
};

class ScriptedServer {
 public:
  enum class Security { Plain, ImplicitTLS };

  struct Options {
    Security Mode = Security::Plain;
    ServerTLS TLS{};                      // needed for ImplicitTLS and for StartTLS
    std::string Greeting = "* OK ready";  // sent before the script (CR LF added); empty: none
    std::vector<ScriptStep> Script{};
    // Replaces greeting, script and default answers (the implicit TLS handshake still runs
    // first unless RawTLS is set).
    std::function<void(ScriptedConn&)> Handler{};
    bool RawTLS = false;  // ImplicitTLS without the automatic handshake: the handler decides
    std::chrono::milliseconds IoTimeout{10000};
  };

  explicit ScriptedServer(Options options);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const { return port_; }
  static constexpr const char* Host() { return "127.0.0.1"; }

  // Every line the clients sent, in order, over all connections.
  std::vector<std::string> ReceivedLines() const;
  // What happened on the way, for diagnosis: "connection 0", "client closed", "handshake
  // failed: ...", "timeout", "mismatch: ...".
  std::vector<std::string> Events() const;
  // Waits until count connections have been served to their end; false after IoTimeout.
  bool WaitForConnections(int count) const;
  int ConnectionsServed() const;

 private:
  friend class ScriptedConn;
  void Run();
  void Serve(int fd, int index);
  void RunScript(ScriptedConn& conn);
  void Answer(ScriptedConn& conn, const std::string& line);
  void Record(const std::string& line);
  void Event(const std::string& text);
  bool Stopping() const { return stop_.load(); }
  SSL_CTX* TLSContext() const;

  struct CtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
  };

  Options options_;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable served_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
  int connectionsServed_ = 0;
  int currentFd_ = -1;  // under mutex_: the destructor shuts it down to end a blocked read
  std::thread thread_;
};

}  // namespace idtest
