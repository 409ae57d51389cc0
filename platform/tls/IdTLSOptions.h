/// \file
/// The settings of a TLS client, the same for every TLS IO handler (TIdTLSIOHandler::SSLOptions).
#pragma once

#include "../rtl/IdString.h"

namespace idimap {

/// The lowest TLS protocol version the client offers.
/// sslvTLSv1_2 offers TLS 1.2 and 1.3, sslvTLSv1_3 only TLS 1.3.
enum TIdSSLVersion { sslvTLSv1_2, sslvTLSv1_3 };

/// Settings of the TLS client. The defaults are the secure ones; the front end changes none.
/// Each handshake reads them; a file named here that cannot be used fails the handshake, naming
/// the file.
class TIdSSLOptions {
 public:
  String RootCertFile;  ///< PEM file of extra trusted CAs, added to the system's trusted CAs
  String CertFile;      ///< client certificate chain (PEM), optional
  String KeyFile;       ///< its private key (PEM), optional
  String CipherList;    ///< TLS 1.2 cipher list; empty: the TLS library's default
  /// The most intermediate CA certificates the server's chain may hold.
  int VerifyDepth = 100;
  /// Verifies the server's chain; off, any certificate is taken and Host is not checked either.
  bool VerifyPeer = true;
  /// Checks that the certificate was issued for Host (a name or an IP address); only together
  /// with VerifyPeer.
  bool VerifyHostname = true;
  /// Lowest protocol version offered; nothing below TLS 1.2 is ever offered.
  TIdSSLVersion MinVersion = sslvTLSv1_2;
};

}  // namespace idimap
