// The TLS IO handler against the scripted TLS server, with certificates made at test time.
#include "platform/tls/IdSSLOpenSSL.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <optional>
#include <string>

#include "support/Raised.h"
#include "support/ScriptedServer.h"
#include "support/TestCA.h"

using namespace idimap;

namespace {

using idtest::ScriptedConn;
using idtest::ScriptedServer;
using idtest::TestCA;
using idtest::TestCertificate;
using idtest::Then;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps only the pointer to the name, so the name must outlive the object; the value is handed
  // to setenv, which makes its own copy.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // need not stay valid after the variable changes. A variable that was not set leaves old_
    // empty.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Unset and set-to-empty are told apart: an old value of "" is put back with setenv, while a
    // variable that did not exist is removed again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Receive and send time-outs of a socket, in milliseconds.
std::pair<long, long> SocketTimeouts(int fd) {
  // Turns the kernel's seconds and microseconds into milliseconds: 1 s and 500000 us give 1000 +
  // 500 = 1500. A result of 0 means that the socket has no time-out and may block without limit.
  auto get = [fd](int option) {
    timeval tv{};
    socklen_t length = sizeof tv;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this lambda must
    // return one. After a failed call the test is marked as failed and goes on.
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &tv, &length), 0);
    return tv.tv_sec * 1000L + tv.tv_usec / 1000;
  };
  return {get(SO_RCVTIMEO), get(SO_SNDTIMEO)};
}

// Holds one certificate authority per test suite, as making keys and certificates for each test
// would be slow. The fixtures derived from this one share the same static pointer; that works
// because GoogleTest runs suites one after another, each with its own set-up and tear-down.
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = std::make_unique<TestCA>(); }
  static void TearDownTestSuite() { ca_.reset(); }

  // Fills in only the security settings and leaves Script or Handler to the test. A maxVersion of
  // 0 sets no cap, so such a server can go up to TLS 1.3.
  static ScriptedServer::Options TLSServer(const TestCertificate& cert, int maxVersion = 0) {
    ScriptedServer::Options options;
    options.Mode = ScriptedServer::Security::ImplicitTLS;
    options.TLS.Certificate = cert;
    options.TLS.MaxVersion = maxVersion;
    return options;
  }

  // A client for implicit TLS that trusts the test CA through RootCertFile.
  static std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> Client(const ScriptedServer& server,
                                                              const char* host = "localhost") {
    // The server must exist first, because its port is read here. The handler comes back unopened
    // so that a test can still change its options. The host serves twice: as the address to
    // connect to and as the name checked against the certificate.
    auto client = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    client->Host = FromAscii(host);
    client->Port = server.Port();
    // With PassThrough false, Open does the TLS handshake itself; the StartTLS tests set it back
    // to true to begin in plain text.
    client->PassThrough = false;
    client->SSLOptions.RootCertFile = FromUtf8(ca_->CAFile());
    return client;
  }

  static std::unique_ptr<TestCA> ca_;
};

// The static member is not inline, so it needs this one definition outside the class to link.
std::unique_ptr<TestCA> TLSTest::ca_;

// --- Trust and the round trip ------------------------------------------------------------------

struct TrustCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // differ from case to case.
  const char* name;
  const char* host;
  bool throughEnvironment;  // SSL_CERT_FILE instead of SSLOptions.RootCertFile
};

class TLSTrustTest : public TLSTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TLSTrustTest, VerifiedServerCarriesLinesBothWays) {
  // Set before the server thread starts: setenv must not race with OpenSSL's getenv.
  std::optional<ScopedEnv> env;
  // Declared before the server and the client, the variable's guard is destroyed after both, so
  // the environment does not change back while either still exists.
  if (GetParam().throughEnvironment) env.emplace("SSL_CERT_FILE", ca_->CAFile());
  ScriptedServer::Options options = TLSServer(ca_->Localhost());
  // The greeting "* OK ready" is not part of the script; the server sends it by itself before the
  // first scripted exchange.
  options.Script = {{"A1 NOOP", "A1 OK done\r\n"}};
  ScriptedServer server(options);
  auto client = Client(server, GetParam().host);
  // Leaves the environment variable as the only way to the test CA. Otherwise RootCertFile would
  // supply the trust and the case would pass without testing the variable.
  if (GetParam().throughEnvironment) client->SSLOptions.RootCertFile.clear();
  client->Open();
  ASSERT_TRUE(client->TLSActive());
  EXPECT_EQ(client->ReadLine(), u"* OK ready");
  client->WriteLine(u"A1 NOOP");
  EXPECT_EQ(client->ReadLine(), u"A1 OK done");
  client->Close();
  EXPECT_FALSE(client->TLSActive());
  EXPECT_FALSE(client->Connected());
  // The server runs on its own thread, so the test waits for its connection before it looks at
  // what was received.
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_EQ(server.ReceivedLines(), std::vector<std::string>{"A1 NOOP"});
}

// The two cases also differ in the host, so the same certificate has to match both the name
// "localhost" and the address 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(Ways, TLSTrustTest,
                         ::testing::Values(TrustCase{"RootCertFileByName", "localhost", false},
                                           TrustCase{"SslCertFileByAddress", "127.0.0.1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TLSTest, WithoutTheTestCATheServerIsNotTrusted) {
  // Points at a file that does not exist, so that a value of SSL_CERT_FILE in the surrounding
  // environment cannot affect the outcome.
  ScopedEnv env("SSL_CERT_FILE", ca_->Directory() + "/no-such-file.pem");
  ScriptedServer server(TLSServer(ca_->Localhost()));
  auto client = Client(server);
  client->SSLOptions.RootCertFile.clear();
  ExpectRaises<EIdOSSLUnderlyingCryptoError>(
      [&] { client->Open(); },
      "Error connecting with SSL.\r\ncertificate verify failed: unable to get local issuer "
      "certificate");
}

TEST_F(TLSTest, UnusableRootCertFileIsNamed) {
  ScriptedServer server(TLSServer(ca_->Localhost()));
  auto client = Client(server);
  // Replaces the good path set by Client. The expected message is built from the same path, which
  // proves that the error names the file that could not be loaded.
  client->SSLOptions.RootCertFile = FromUtf8(ca_->Directory() + "/missing.pem");
  ExpectRaises<EIdOSSLUnderlyingCryptoError>(
      [&] { client->Open(); }, "Error connecting with SSL.\r\nNo such file or directory: " +
                                   ca_->Directory() + "/missing.pem");
  EXPECT_FALSE(client->Connected());
}

// --- Handshake failures ------------------------------------------------------------------------

enum class Cert { Localhost, OtherName, Expired, SelfSigned, Untrusted };

struct RefusalCase {
  const char* name;
  // An enumerator and not a certificate, because the case table is built when the tests are
  // registered, before SetUpTestSuite has created the CA. Pick turns it into a certificate once
  // the test runs.
  Cert cert;
  const char* host;
  int serverMaxVersion;
  const char* message;
};

class TLSRefusalTest : public TLSTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  static const TestCertificate& Pick(Cert cert) {
    // There is no default label, so a compiler can warn when a new enumerator is not handled.
    // Localhost breaks out to the final return, which also gives every path a value.
    switch (cert) {
      case Cert::OtherName:
        return ca_->OtherName();
      case Cert::Expired:
        return ca_->Expired();
      case Cert::SelfSigned:
        return ca_->SelfSigned();
      case Cert::Untrusted:
        return ca_->Untrusted();
      case Cert::Localhost:
        break;
    }
    return ca_->Localhost();
  }
};

TEST_P(TLSRefusalTest, HandshakeFailsBeforeAnyDataAndClosesTheSocket) {
  const RefusalCase& c = GetParam();
  ScriptedServer server(TLSServer(Pick(c.cert), c.serverMaxVersion));
  auto client = Client(server, c.host);
  ExpectRaises<EIdOSSLUnderlyingCryptoError>([&] { client->Open(); }, c.message);
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(client->TLSActive());
  // Proves that the server did take a connection. Without this, the empty list of lines below
  // could simply mean that the client never got there.
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_TRUE(server.ReceivedLines().empty());
}

// NameMismatch and AddressMismatch use the same certificate and differ only in the host, which
// changes the reason from a host name to an IP address. ServerOnlyTLS11 has a good certificate but
// fails because the client's default minimum is TLS 1.2, so no common version is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, TLSRefusalTest,
    ::testing::Values(
        RefusalCase{"NameMismatch", Cert::OtherName, "localhost", 0,
                    "Error connecting with SSL.\r\ncertificate verify failed: hostname mismatch"},
        RefusalCase{"AddressMismatch", Cert::OtherName, "127.0.0.1", 0,
                    "Error connecting with SSL.\r\ncertificate verify failed: IP address "
                    "mismatch"},
        RefusalCase{"Expired", Cert::Expired, "localhost", 0,
                    "Error connecting with SSL.\r\ncertificate verify failed: certificate has "
                    "expired"},
        RefusalCase{"SelfSigned", Cert::SelfSigned, "localhost", 0,
                    "Error connecting with SSL.\r\ncertificate verify failed: self-signed "
                    "certificate"},
        RefusalCase{"UntrustedChain", Cert::Untrusted, "localhost", 0,
                    "Error connecting with SSL.\r\ncertificate verify failed: unable to get "
                    "local issuer certificate"},
        RefusalCase{"ServerOnlyTLS11", Cert::Localhost, "localhost", TLS1_1_VERSION,
                    "Error connecting with SSL.\r\ntlsv1 alert protocol version"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lowest version offered against servers that stop at TLS 1.2 or go up to TLS 1.3.
TEST_F(TLSTest, LowestVersionSettingDecidesWhichServersAreAccepted) {
  struct Case {
    const char* name;
    TIdSSLVersion minVersion;
    int serverMaxVersion;
    const char* refusal;  // nullptr: the handshake succeeds
  } cases[] = {
      {"1.2 against a 1.2 server", sslvTLSv1_2, TLS1_2_VERSION, nullptr},
      {"1.3 against a 1.3 server", sslvTLSv1_3, 0, nullptr},
      {"1.3 against a 1.2 server", sslvTLSv1_3, TLS1_2_VERSION,
       "Error connecting with SSL.\r\ntlsv1 alert protocol version"},
  };
  // Each case gets a new server and client, so no session or setting carries over. The trace adds
  // the case's name to a failure message, which the loop would otherwise hide.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(TLSServer(ca_->Localhost(), c.serverMaxVersion));
    auto client = Client(server);
    // Checked before the assignment below, which would mask a changed default; the first case
    // assigns the very same value.
    EXPECT_EQ(client->SSLOptions.MinVersion, sslvTLSv1_2);  // the default
    client->SSLOptions.MinVersion = c.minVersion;
    if (c.refusal == nullptr) {
      client->Open();
      EXPECT_TRUE(client->TLSActive());
      client->Close();
    } else {
      ExpectRaises<EIdOSSLUnderlyingCryptoError>([&] { client->Open(); }, c.refusal);
      EXPECT_FALSE(client->Connected());
    }
  }
}

TEST_F(TLSTest, ServerClosingDuringTheHandshakeIsAnEOFViolation) {
  ScriptedServer::Options options;  // plain: it reads the ClientHello and hangs up
  options.Handler = [](ScriptedConn& conn) {
    // The ClientHello is read before closing, because closing a socket with unread data can send a
    // reset, and the client would then see a connection error in place of a clean end of stream.
    conn.ReadSome();
    conn.Close();
  };
  ScriptedServer server(options);
  auto client = Client(server);
  // The exception type differs from the refusal cases: here the transport ended and the TLS
  // library has no reason of its own to report.
  ExpectRaises<EIdOSSLConnectError>(
      [&] { client->Open(); },
      "Error connecting with SSL.\r\nEOF was observed that violates the protocol");
  EXPECT_FALSE(client->Connected());
}

// A server that takes the connection but never answers the ClientHello: the socket's receive
// time-out ends the handshake.
TEST_F(TLSTest, SilentServerEndsTheHandshakeWithTheSocketTimeout) {
  ScriptedServer::Options options;
  // Keeps the connection open without sending anything, so the client meets a time-out and not an
  // end of stream.
  options.Handler = [](ScriptedConn& conn) { conn.WaitForClose(); };
  ScriptedServer server(options);
  auto client = Client(server);
  // Must be set before Open, since it also limits the handshake. With 0 or -1 the socket would
  // wait 30 s.
  client->ReadTimeout = 300;
  ExpectRaises<EIdOSSLConnectError>(
      [&] { client->Open(); }, "Error connecting with SSL.\r\nResource temporarily unavailable");
  EXPECT_FALSE(client->Connected());
}

// --- Time-outs -----------------------------------------------------------------------------------

struct TimeoutCase {
  int readTimeout;
  long expectedMs;
};

class TLSTimeoutTest : public TLSTest, public ::testing::WithParamInterface<TimeoutCase> {};

// Both directions must get the same limit. Values of 0 and below fall back to 30000 ms, while 1500
// is taken over as it is.
TEST_P(TLSTimeoutTest, SocketTimeoutsAreSetWhileTLSIsActive) {
  ScriptedServer server(TLSServer(ca_->Localhost()));
  auto client = Client(server);
  client->ReadTimeout = GetParam().readTimeout;
  client->Open();
  const long ms = GetParam().expectedMs;
  EXPECT_EQ(SocketTimeouts(client->SocketHandle()), std::make_pair(ms, ms));
}

INSTANTIATE_TEST_SUITE_P(ReadTimeouts, TLSTimeoutTest,
                         ::testing::Values(TimeoutCase{-1, 30000}, TimeoutCase{0, 30000},
                                           TimeoutCase{1500, 1500}),
                         [](const auto& info) {
                           // Test names cannot contain a minus sign, so -1 becomes "Infinite"; 0
                           // and 1500 become "Ms0" and "Ms1500".
                           const int t = info.param.readTimeout;
                           return t < 0 ? std::string("Infinite") : "Ms" + std::to_string(t);
                         });

// Waiting for data over TLS: with a ReadTimeout the read times out as on the plain socket;
// without one the socket's time-out (30 s, shortened here) ends it as the socket's error. A
// record that never completes is no data either.
struct StallCase {
  const char* name;
  bool partialRecord;  // the server sends the first bytes of a record header, else nothing
  bool ownReadTimeout;
  const char* message;
};

class ShortSocketTimeoutTLS : public TIdSSLIOHandlerSocketOpenSSL {
 public:
  // Shortens the fallback that applies when ReadTimeout sets no limit, so those cases end after
  // 300 ms.
  ShortSocketTimeoutTLS() { TLSSocketTimeout = 300; }
};

class TLSStallTest : public TLSTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(TLSStallTest, WaitEndsAtTheLimit) {
  const StallCase& c = GetParam();
  ScriptedServer::Options options = TLSServer(ca_->Localhost());
  options.Handler = [&c](ScriptedConn& conn) {
    // Three of the five header bytes arrive, so the socket becomes readable but the record's
    // length is never known. A client that took readable for data would block or fail differently
    // here.
    if (c.partialRecord) conn.SendRaw("\x17\x03\x03");
    conn.WaitForClose();
  };
  ScriptedServer server(options);
  // Client makes the base handler, so this subclass is set up by hand with the same host, port,
  // trust file and implicit TLS.
  ShortSocketTimeoutTLS client;
  client.Host = u"localhost";
  client.Port = server.Port();
  client.PassThrough = false;
  client.SSLOptions.RootCertFile = FromUtf8(ca_->CAFile());
  // 200 differs from the fallback of 300, so the socket's values below show which of the two
  // limits was applied.
  client.ReadTimeout = c.ownReadTimeout ? 200 : -1;
  client.Open();
  const long socketMs = c.ownReadTimeout ? 200 : 300;
  EXPECT_EQ(SocketTimeouts(client.SocketHandle()), std::make_pair(socketMs, socketMs));
  // The type of the exception tells the limits apart: the caller's own ReadTimeout raises
  // EIdReadTimeout, while the socket's limit surfaces as error 11, which is EAGAIN on Linux.
  if (c.ownReadTimeout) {
    ExpectRaises<EIdReadTimeout>([&] { client.ReadLine(); }, c.message);
  } else {
    ExpectRaises<EIdSocketError>([&] { client.ReadLine(); }, c.message);
  }
  // Running out of time does not close the connection; that is left to the caller.
  EXPECT_TRUE(client.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TLSStallTest,
    ::testing::Values(StallCase{"SilentWithReadTimeout", false, true, "Read timed out."},
                      StallCase{"PartialRecordWithReadTimeout", true, true, "Read timed out."},
                      StallCase{"SilentWithSocketTimeout", false, false,
                                "Socket Error # 11\r\nResource temporarily unavailable"},
                      StallCase{"PartialRecordWithSocketTimeout", true, false,
                                "Socket Error # 11\r\nResource temporarily unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TLSTest, CorruptRecordIsATLSError) {
  ScriptedServer::Options options = TLSServer(ca_->Localhost());
  options.Handler = [](ScriptedConn& conn) {
    // The length 5 is given because the literal contains a zero byte, where a plain conversion
    // would stop after three bytes. The header announces 0x0020 = 32 bytes and 32 follow, so the
    // record is complete and fails decryption instead of waiting for more.
    conn.SendRaw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'));
    conn.WaitForClose();
  };
  ScriptedServer server(options);
  auto client = Client(server);
  client->Open();
  ExpectRaises<EIdOpenSSLAPISSLError>([&] { client->ReadLine(); },
                                      "decryption failed or bad record mac");
}

// --- Explicit TLS --------------------------------------------------------------------------------

TEST_F(TLSTest, StartTLSUpgradesAnOpenPlainConnection) {
  ScriptedServer::Options options = TLSServer(ca_->Localhost());
  // Only the start is plain; the certificate set by TLSServer stays in the options for the later
  // upgrade.
  options.Mode = ScriptedServer::Security::Plain;
  options.Script = {{"A1 STARTTLS", "A1 OK begin TLS\r\n", Then::StartTLS},
                    {"A2 NOOP", "A2 OK done\r\n"}};
  ScriptedServer server(options);
  auto client = Client(server);
  client->PassThrough = true;
  client->Open();
  EXPECT_FALSE(client->TLSActive());
  // While the connection is plain, the socket has no time-outs of its own; StartTLS brings the 30
  // s fallback, checked below.
  EXPECT_EQ(SocketTimeouts(client->SocketHandle()), std::make_pair(0L, 0L));
  EXPECT_EQ(client->ReadLine(), u"* OK ready");
  client->WriteLine(u"A1 STARTTLS");
  // The reply has to be read before StartTLS, as it is still plain text and the bytes after it
  // belong to the handshake.
  EXPECT_EQ(client->ReadLine(), u"A1 OK begin TLS");
  client->StartTLS();
  EXPECT_TRUE(client->TLSActive());
  EXPECT_EQ(SocketTimeouts(client->SocketHandle()), std::make_pair(30000L, 30000L));
  client->WriteLine(u"A2 NOOP");
  EXPECT_EQ(client->ReadLine(), u"A2 OK done");
  client->Close();
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_EQ(server.ReceivedLines(), (std::vector<std::string>{"A1 STARTTLS", "A2 NOOP"}));
}

TEST_F(TLSTest, PlaintextReceivedBeforeStartTLSIsNeverReadAsProtected) {
  ScriptedServer::Options options = TLSServer(ca_->Localhost());
  options.Mode = ScriptedServer::Security::Plain;
  options.Handler = [](ScriptedConn& conn) {
    conn.Send("OK\r\nINJECTED\r\n");  // one segment: the client's read takes both lines
    conn.StartTLS();
    conn.SendLine("AFTER");
    conn.WaitForClose();
  };
  ScriptedServer server(options);
  auto client = Client(server);
  client->PassThrough = true;
  client->Open();
  EXPECT_EQ(client->ReadLine(), u"OK");
  // Eight letters plus CR LF make 10 bytes. The check is fatal because, if the second line had not
  // reached the buffer yet, the rest of the test would prove nothing.
  ASSERT_EQ(client->InputBufferSize(), 10u);  // "INJECTED\r\n" waits in the buffer
  client->StartTLS();
  // Getting "AFTER" shows that StartTLS dropped the ten buffered bytes; had they been kept,
  // "INJECTED" would come back as if it had arrived over TLS.
  EXPECT_EQ(client->ReadLine(), u"AFTER");
}

// Unlike a failed Open, a failed StartTLS does not close the socket, which was open before the
// call. TLS is off and the time-outs are back at 0, but the stream may hold handshake remains, so
// Close is the sensible next step.
TEST_F(TLSTest, FailedStartTLSLeavesThePlainConnectionForTheCallerToClose) {
  ScriptedServer::Options options = TLSServer(ca_->OtherName());
  options.Mode = ScriptedServer::Security::Plain;
  options.Script = {{"A1 STARTTLS", "A1 OK begin TLS\r\n", Then::StartTLS}};
  ScriptedServer server(options);
  auto client = Client(server);
  client->PassThrough = true;
  client->Open();
  EXPECT_EQ(client->ReadLine(), u"* OK ready");
  client->WriteLine(u"A1 STARTTLS");
  EXPECT_EQ(client->ReadLine(), u"A1 OK begin TLS");
  ExpectRaises<EIdOSSLUnderlyingCryptoError>(
      [&] { client->StartTLS(); },
      "Error connecting with SSL.\r\ncertificate verify failed: hostname mismatch");
  EXPECT_FALSE(client->TLSActive());
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(SocketTimeouts(client->SocketHandle()), std::make_pair(0L, 0L));
  client->Close();
  EXPECT_FALSE(client->Connected());
}

TEST_F(TLSTest, StartTLSNeedsAnOpenConnection) {
  // No host or port is set: being able to do TLS does not depend on a connection, and StartTLS
  // raises its error before any handshake.
  TIdSSLIOHandlerSocketOpenSSL client;
  EXPECT_TRUE(client.IsTLSCapable());
  ExpectRaises<EIdNotConnected>([&] { client.StartTLS(); }, "Not Connected");
}

}  // namespace
