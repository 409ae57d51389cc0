// A loopback TCP relay in front of a server, for tests of a connection that goes silent.
//
// Every connection it accepts gets a connection of its own to the upstream address, and the
// bytes go through unchanged both ways (TLS included: the relay sees only ciphertext). Freeze()
// stops forwarding on the connections open at that moment without closing them: their bytes
// stay unread in the kernel, so each side sees a peer that is there and says nothing, as behind
// a NAT box that has forgotten the connection. Connections accepted later are relayed again.
// When either side closes, the relay closes the other.
//
//   TcpRelay relay({.port = 2993, .upstreamPort = 993});
//   relay.Start();
//   ...                 // the client connects to 127.0.0.1:2993
//   relay.Freeze();     // its connection falls silent
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TcpRelay {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;
    std::string upstreamAddress = "127.0.0.1";
    int upstreamPort = 0;
  };

  explicit TcpRelay(Options options);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Binds, listens and relays on a thread of its own. Throws std::runtime_error on failure.
  void Start();
  // Closes every connection and ends the thread. Safe to call twice.
  void Stop();
  // Stops forwarding on every connection open now; they stay open.
  void Freeze();
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  struct Pair;
  void Serve();

  Options options_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  bool freezeAsked_ = false;
  std::vector<std::unique_ptr<Pair>> pairs_;  // the thread's own, but for Freeze's mark
};
