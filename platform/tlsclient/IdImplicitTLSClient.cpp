/*
 * Readies a client for implicit TLS in one pass: AttachImplicitTLS makes the handler, gives it the
 * CA file and passes it to AttachIOHandler, which fills in the socket's settings before the
 * client's own.
 */
#include "IdImplicitTLSClient.h"

namespace idimap {

void AttachIOHandler(TIdExplicitTLSClient& client, TIdIOHandler& io,
                     const TIdImplicitTLSSetup& setup) {
  // A handler that is no socket, such as a memory transport, skips these four settings and still
  // gets the client steps below.
  if (auto* socket = dynamic_cast<TIdIOHandlerSocket*>(&io)) {
    socket->ConnectTimeout = setup.ConnectTimeoutMs;
    socket->KeepAlive = setup.KeepAlive;
    socket->StopSignal = setup.StopSignal;
    socket->WakeHandle = setup.WakeHandle;
  }
  client.SetIOHandler(&io);
  // Implicit TLS moves the client's regular port to its implicit one: the port comes after it.
  if (io.IsTLSCapable()) client.SetUseTLS(utUseImplicitTLS);
  client.SetHost(setup.Host);
  client.SetPort(setup.Port);
}

std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> AttachImplicitTLS(TIdExplicitTLSClient& client,
                                                                const TIdImplicitTLSSetup& setup) {
  auto tls = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  tls->SSLOptions.RootCertFile = setup.RootCertFile;
  AttachIOHandler(client, *tls, setup);
  return tls;
}

}  // namespace idimap
