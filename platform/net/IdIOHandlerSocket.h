/// \file
/// The IO handler over a blocking TCP socket (IPv4 and IPv6).
///
/// Reads wait with poll(), so ReadTimeout and CanRead need no non-blocking mode; writes use
/// MSG_NOSIGNAL, so a peer that has gone away gives EPIPE / ECONNRESET as an exception instead of
/// a SIGPIPE that would end the process. Every socket failure raises EIdSocketError with the
/// operating system's number and its description ("Socket Error # 111\r\nConnection refused").
#pragma once

#include <cstdint>

#include "../io/IdIOHandler.h"
#include "IdStopSignal.h"

namespace idimap {

/// The IO handler over a blocking TCP socket to Host:Port; the base of the TLS handler.
class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  using TIdIOHandler::TIdIOHandler;
  /// Closes the socket when it is open.
  ~TIdIOHandlerSocket() override;

  /// Disables Nagle's algorithm (TCP_NODELAY) on the next Open: commands are small lines that
  /// wait for an answer, so they go out at once.
  bool NoDelay = true;
  /// Milliseconds the next Open may take to connect, over all the addresses it tries; 0 or
  /// less for no limit of its own (the system's). Past it, Open raises the socket error for
  /// ETIMEDOUT.
  int32_t ConnectTimeout = 0;
  /// TCP keepalive on the next Open (first probe after 60 s of silence, then every 10 s, six
  /// probes), so that a peer that vanished without a word is noticed even while nothing is sent.
  bool KeepAlive = false;
  /// A stop that every wait of this handler heeds (connect, reads, a TLS handshake): once it is
  /// given, each wait ends within its grace (TIdStopSignal), and a look for input (CanRead)
  /// ends at once. Not owned; none by default.
  const TIdStopSignal* StopSignal = nullptr;
  /// A descriptor of the caller's that ends a look for input (CanRead) as soon as it is
  /// readable, as the stop does (LookAtSocket): what lets a caller that waits for input wake
  /// for events of its own (its timers, say) without looking every so often. Reads and the other
  /// waits do not heed it. The caller takes what made it readable. Not owned; -1 (none) by
  /// default.
  int WakeHandle = -1;

  /// Connects to Host:Port. Host empty raises EIdHostRequired, Port 0 EIdPortRequired (both with
  /// an empty message); already connected raises EIdAlreadyConnected. The name is resolved with
  /// getaddrinfo (IPv4 and IPv6) and each address is tried in the order the resolver gives. A
  /// name that does not resolve raises the resolver's error (RaiseResolverError); when no address
  /// takes the connection, the error of the last attempt (ECONNREFUSED, ETIMEDOUT, ...) is raised.
  /// Nothing stays open on failure.
  void Open() override;
  /// Shuts the socket down and closes it; does nothing when it is not open.
  void Close() override;
  /// Whether the socket is open (a peer that has closed its side is still "connected" until
  /// Close; reads then see the end of the input).
  bool Connected() const override { return fd_ >= 0; }

  /// The socket's descriptor, -1 when closed.
  int SocketHandle() const { return fd_; }

 protected:
  /// Waits (poll) at most timeoutMs (-1: no limit), raising EIdReadTimeout when the wait runs
  /// out, then takes whatever the socket has, up to size bytes; 0 at the end of the input.
  size_t RawRecv(char* buffer, size_t size, int timeoutMs) override;
  /// Sends everything, in as many send() calls as the socket needs.
  void RawSend(const char* data, size_t size) override;
  /// Whether the socket has input, or the end of it or an error, within milliseconds; false
  /// at once when the StopSignal or the WakeHandle ends the look (LookReadable).
  bool RawReadable(int milliseconds) override;

  /// For subclasses: the TCP part of Open, with its checks and errors; clears the input
  /// buffer and the end-of-input mark once connected.
  void OpenSocket();
  /// For subclasses: the TCP part of Close; also clears the input buffer and the end mark. Does
  /// nothing when the socket is not open.
  void CloseSocket() noexcept;
  /// poll() for input on the socket; true also on hang-up and error. Raises EIdNotConnected
  /// when the socket is not open, EIdSocketError when poll itself fails or the StopSignal's
  /// grace is over (ECANCELED). Asks the system, before
  /// each wait, to acknowledge what arrives at once (TCP_QUICKACK, which Linux clears again by
  /// itself), so that a server that sends its answer in two segments is not held up by a
  /// delayed acknowledgement.
  bool WaitReadable(int milliseconds) const;
  /// WaitReadable for a look (CanRead): false as well, at once, when the StopSignal is given or
  /// the WakeHandle becomes readable while the socket has no input.
  bool LookReadable(int milliseconds) const;

 private:
  int fd_ = -1;
};

}  // namespace idimap
