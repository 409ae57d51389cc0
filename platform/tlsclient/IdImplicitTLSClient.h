/// \file
/// The one set-up of a client that reaches its server over implicit TLS (the window's count,
/// inbox-count and the watch): the OpenSSL TLS handler made with its connect deadline, keepalive,
/// stop signal and trusted CAs, attached to the client, and the client's host, port and TLS mode.
#pragma once

#include <cstdint>
#include <memory>

#include "../client/IdTCPClient.h"
#include "../net/IdIOHandlerSocket.h"
#include "../net/IdStopSignal.h"
#include "../rtl/IdString.h"
#include "../tls/IdSSLOpenSSL.h"

namespace idimap {

/// Where a client's server is and how its connection is made. Every default leaves the handler
/// as it is made: no connect deadline of its own, no keepalive, no stop, and the TLS handler's
/// secure options (TLS 1.2 or newer, the chain and the host name checked against OpenSSL's
/// default verify paths).
struct TIdImplicitTLSSetup {
  /// The server's name or address; the certificate is checked for it.
  String Host{};
  /// Its implicit TLS port.
  uint16_t Port = 993;
  /// Milliseconds the connect may take (TIdIOHandlerSocket::ConnectTimeout); 0: the system's.
  int32_t ConnectTimeoutMs = 0;
  /// TCP keepalive on the connection (TIdIOHandlerSocket::KeepAlive).
  bool KeepAlive = false;
  /// The stop every wait of the socket heeds; not owned, and it must outlive the handler. None:
  /// the waits end only by their own limits.
  const TIdStopSignal* StopSignal = nullptr;
  /// A descriptor that ends the socket's looks for input as the stop does
  /// (TIdIOHandlerSocket::WakeHandle); not owned. -1: none.
  int WakeHandle = -1;
  /// A PEM file of CAs trusted beside the system's (TIdSSLOptions::RootCertFile); empty: the
  /// system's alone.
  String RootCertFile{};
};

/// Attaches io (not owned) to client with the setup: a socket handler gets the connect deadline,
/// keepalive, stop signal and wake handle; a TLS-capable one puts the client on implicit TLS; then the host
/// and the port, so that the setup's port stands whatever port the TLS mode would choose. A
/// handler of the caller's (a test's transport) keeps its own TLS options.
void AttachIOHandler(TIdExplicitTLSClient& client, TIdIOHandler& io,
                     const TIdImplicitTLSSetup& setup);

/// The OpenSSL TLS handler with the setup's trusted CAs, attached to client by AttachIOHandler.
/// The caller keeps it while the client uses it; destroyed first, it detaches itself from the
/// client.
std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> AttachImplicitTLS(TIdExplicitTLSClient& client,
                                                                const TIdImplicitTLSSetup& setup);

}  // namespace idimap
