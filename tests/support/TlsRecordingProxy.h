// A TLS-terminating proxy in front of a real server's plain IMAP listener, for tests that must
// see what a client really says to a real server.
//
// It listens on a fixed address and port (993 for the count operation, whose port is fixed),
// presents a certificate, and relays the decrypted bytes to the upstream plain port and back,
// one connection at a time, recording each line either side sends. A hook may answer a client
// line itself instead of relaying it, so a test can make the real server seem to fail at that
// point (refuse a command, say BYE, drop the connection).
//
//   TlsRecordingProxy proxy({.certFile = server.Dir() + "/server.pem", ...,
//                            .upstreamPort = server.ImapPort()});
//   proxy.Start();
//   GetInboxMessageCountFromHost(u"localhost", ...);
//   EXPECT_EQ(proxy.ClientLines().at(0), (std::vector<std::string>{"C1 LOGIN ...", ...}));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TlsRecordingProxy {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int port = 993;
    std::string certFile;  // PEM chain the proxy presents
    std::string keyFile;
    std::string upstreamAddress = "127.0.0.1";
    int upstreamPort = 0;  // the server's plain IMAP listener
  };

  // What to do with one line from the client.
  struct Answer {
    bool relay = true;   // pass the line on to the server
    std::string reply;   // else send these bytes to the client (lines end in "\r\n")
    bool close = false;  // then end the connection (close_notify, then close)
  };
  // Called for every complete client line (without CR LF) on the proxy's thread.
  using ClientLineHook = std::function<Answer(const std::string& line)>;

  explicit TlsRecordingProxy(Options options);
  ~TlsRecordingProxy();
  TlsRecordingProxy(const TlsRecordingProxy&) = delete;
  TlsRecordingProxy& operator=(const TlsRecordingProxy&) = delete;

  // Loads the certificate, binds and listens, then serves on a thread of its own. Throws
  // std::runtime_error when any of that fails.
  void Start();
  // Ends the current connection and the thread. Safe to call twice.
  void Stop();

  // Replaces the hook for the lines that follow; an empty hook relays everything.
  void SetHook(ClientLineHook hook);

  // Per connection so far, in order: the lines the client sent and those the server sent (the
  // proxy's own replies among them), each without its CR LF.
  std::vector<std::vector<std::string>> ClientLines() const;
  std::vector<std::vector<std::string>> ServerLines() const;

 private:
  struct Connection;
  void Serve();
  void Relay(Connection& connection);
  Answer AskHook(const std::string& line);
  void Record(bool fromClient, const std::string& line);

  Options options_;
  struct SslCtxDeleter {
    void operator()(void* ctx) const noexcept;
  };
  std::unique_ptr<void, SslCtxDeleter> ctx_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mutex_;
  ClientLineHook hook_;
  std::vector<std::vector<std::string>> clientLines_;
  std::vector<std::vector<std::string>> serverLines_;
};
