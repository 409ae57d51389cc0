// The one set-up of a client over implicit TLS (platform/tlsclient), as the window's count,
// inbox-count and the watch use it: against a scripted server over TLS with the test CA, the
// handler it makes trusts the set-up's CAs beside the system's and nothing more; the client ends
// on implicit TLS at the set-up's port, also where the TLS mode would move it; a handler of the
// caller's keeps its own TLS options, and one without TLS leaves the client in the clear.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "Protocols/IdIMAP4.h"
#include "platform/tlsclient/IdImplicitTLSClient.h"
#include "support/Raised.h"
#include "support/ScriptedServer.h"
#include "support/TestCA.h"

using namespace idimap;
using namespace idtest;

namespace {

// OpenSSL's SSL_CERT_FILE unset for the case, so that only the set-up can trust the test CA.
class WithoutCertFileOverride {
 public:
  WithoutCertFileOverride() {
    if (const char* file = ::getenv("SSL_CERT_FILE")) saved_ = file;
    ::unsetenv("SSL_CERT_FILE");
  }
  ~WithoutCertFileOverride() {
    if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
  }
  WithoutCertFileOverride(const WithoutCertFileOverride&) = delete;
  WithoutCertFileOverride& operator=(const WithoutCertFileOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The set-up's CA file is what lets the handshake trust the test CA: with it the greeting is
// read over TLS; without it OpenSSL refuses the chain, so the default trusts no more than the
// system does.
TEST(ImplicitTLSClient, TrustsTheSetupsCAsBesideTheSystems) {
  const WithoutCertFileOverride noOverride;
  const TestCA ca;
  ScriptedServer server(
      {.Mode = ScriptedServer::Security::ImplicitTLS, .TLS = {.Certificate = ca.Localhost()}});
  const struct {
    const char* name;
    String rootCertFile;
    bool opens;
  } rows[] = {
      {"the test CA named", FromUtf8(ca.CAFile()), true},
      {"no CA file: the system's alone", u"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TIdIMAP4 imap;
    const auto tls = AttachImplicitTLS(imap, {.Host = u"localhost",
                                              .Port = server.Port(),
                                              .ConnectTimeoutMs = 5000,
                                              .RootCertFile = row.rootCertFile});
    imap.ReadTimeout = 5000;
    if (row.opens) {
      EXPECT_TRUE(imap.OpenSession(false));
      EXPECT_TRUE(imap.TLSActive());
      EXPECT_EQ(imap.GreetingBanner(), u"ready");
    } else {
      const Raised r = RaisedAs<EIdOSSLUnderlyingCryptoError>([&] { imap.OpenSession(false); });
      EXPECT_EQ(r.message,
                "Error connecting with SSL.\r\n"
                "certificate verify failed: unable to get local issuer certificate");
    }
  }
}

// Implicit TLS moves a client at its regular port (143 for IMAP) to its implicit one (993):
// the set-up's port stands every time, with every setting on the handler and the TLS handler's
// secure defaults untouched.
TEST(ImplicitTLSClient, SetsTheClientAndTheHandlerFromTheSetup) {
  const TIdStopSignal stop(1000);
  for (const uint16_t port : {uint16_t{143}, uint16_t{993}, uint16_t{10993}}) {
    SCOPED_TRACE(port);
    TIdIMAP4 imap;
    const auto tls = AttachImplicitTLS(imap, {.Host = u"mail.example.org",
                                              .Port = port,
                                              .ConnectTimeoutMs = 1500,
                                              .KeepAlive = true,
                                              .StopSignal = &stop,
                                              .RootCertFile = u"/etc/imap/ca.pem"});
    EXPECT_EQ(imap.IOHandler(), tls.get());
    EXPECT_EQ(imap.UseTLS(), utUseImplicitTLS);
    EXPECT_EQ(imap.Host(), u"mail.example.org");
    EXPECT_EQ(imap.Port(), port);
    EXPECT_EQ(tls->Host, u"mail.example.org");
    EXPECT_EQ(tls->Port, port);
    EXPECT_EQ(tls->ConnectTimeout, 1500);
    EXPECT_TRUE(tls->KeepAlive);
    EXPECT_EQ(tls->StopSignal, &stop);
    EXPECT_EQ(tls->SSLOptions.RootCertFile, u"/etc/imap/ca.pem");
    EXPECT_TRUE(tls->SSLOptions.VerifyPeer);
    EXPECT_TRUE(tls->SSLOptions.VerifyHostname);
    EXPECT_EQ(tls->SSLOptions.MinVersion, sslvTLSv1_2);
  }
}

// A transport of the caller's (a test's, the watch's seam): a TLS handler keeps the CA file it
// was given and puts the client on implicit TLS; a plain socket leaves the client in the clear;
// both get the socket settings, and a handler destroyed first leaves the client without one.
TEST(ImplicitTLSClient, AHandlerOfTheCallersKeepsItsOwnTLSOptions) {
  const TIdImplicitTLSSetup setup{.Host = u"localhost", .Port = 10993, .ConnectTimeoutMs = 700};
  TIdIMAP4 imap;
  {
    TIdSSLIOHandlerSocketOpenSSL tls;
    tls.SSLOptions.RootCertFile = u"/tmp/test-ca.pem";
    AttachIOHandler(imap, tls, setup);
    EXPECT_EQ(tls.SSLOptions.RootCertFile, u"/tmp/test-ca.pem");
    EXPECT_EQ(tls.ConnectTimeout, 700);
    EXPECT_EQ(imap.UseTLS(), utUseImplicitTLS);
  }
  EXPECT_EQ(imap.IOHandler(), nullptr);
  TIdIOHandlerSocket plain;
  AttachIOHandler(imap, plain, setup);
  EXPECT_EQ(imap.UseTLS(), utNoTLSSupport);
  EXPECT_EQ(imap.Port(), 10993);
  EXPECT_EQ(plain.Port, 10993);
  EXPECT_EQ(plain.ConnectTimeout, 700);
  EXPECT_FALSE(plain.KeepAlive);
  imap.SetIOHandler(nullptr);
}

}  // namespace
