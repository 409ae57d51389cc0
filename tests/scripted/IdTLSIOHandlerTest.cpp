// The TLS IO handlers against the scripted TLS server, with certificates made at test time. The
// cases are typed over the handlers of TLSHandlers.h: every TLS handler meets the same contract.
#include "platform/tls/IdTLSIOHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <optional>
#include <string>

#include "TLSHandlers.h"
#include "support/Raised.h"
#include "support/ScriptedServer.h"
#include "support/TestCA.h"

using namespace idimap;

namespace {

using idtest::ScriptedConn;
using idtest::ScriptedServer;
using idtest::ShortSocketTimeout;
using idtest::TestCA;
using idtest::TestCertificate;
using idtest::Then;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the name pointer itself, not a copy, so the name must outlive the object. The value may
  // be a temporary, because setenv copies it into the environment.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copies the old value before setenv runs, since the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An unset variable and one set to an empty string are different states: the first leaves old_
    // without a value and is unset again here, the second is put back as empty.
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
  // Reads one time-out option in whole milliseconds. For a limit of 1500 ms the kernel reports 1 s
  // and 500000 us, which gives 1000 + 500. A result of 0 means that the socket has no limit and
  // blocks indefinitely.
  auto get = [fd](int option) {
    timeval tv{};
    socklen_t length = sizeof tv;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &tv, &length), 0);
    return tv.tv_sec * 1000L + tv.tv_usec / 1000;
  };
  return {get(SO_RCVTIMEO), get(SO_SNDTIMEO)};
}

// The message of a failed handshake: the fixed first line, CR LF, the reason.
std::string HandshakeError(const std::string& reason) {
  return "Error connecting with SSL.\r\n" + reason;
}

// Fixture for one handler description. The test CA is created once per handler type and shared by
// that type's cases, so its certificates are not made anew for each test. Cases get their server
// settings from TLSServer and their client from Client, or from Aim when they build the handler
// themselves, and then change what they need before Open.
template <class Handlers>
class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = std::make_unique<TestCA>(); }
  static void TearDownTestSuite() { ca_.reset(); }

  static TestCA& CA() { return *ca_; }

  // The default maxVersion of 0 leaves the server's upper version unrestricted; the case with a
  // lowest version of 1.3 depends on that. A TLS1_x_VERSION constant caps it.
  static ScriptedServer::Options TLSServer(const TestCertificate& cert, int maxVersion = 0) {
    ScriptedServer::Options options;
    options.Mode = ScriptedServer::Security::ImplicitTLS;
    options.TLS.Certificate = cert;
    options.TLS.MaxVersion = maxVersion;
    return options;
  }

  // Points a handler at the server for implicit TLS, trusting the test CA through RootCertFile.
  static void Aim(TIdTLSIOHandler& client, const ScriptedServer& server,
                  const char* host = "localhost") {
    client.Host = FromAscii(host);
    client.Port = server.Port();
    // With PassThrough off, Open performs the handshake itself. The explicit TLS cases set it back
    // to true before Open and call StartTLS later.
    client.PassThrough = false;
    client.SSLOptions.RootCertFile = FromUtf8(ca_->CAFile());
  }

  // A client for implicit TLS that trusts the test CA through RootCertFile.
  static std::unique_ptr<TIdTLSIOHandler> Client(const ScriptedServer& server,
                                                 const char* host = "localhost") {
    std::unique_ptr<TIdTLSIOHandler> client = Handlers::Make();
    Aim(*client, server, host);
    return client;
  }

 private:
  // A static member of a class template exists once per instantiation, so the handler types do not
  // share a CA. TearDownTestSuite releases it after the last case of its type.
  static inline std::unique_ptr<TestCA> ca_;
};

// TypeParam describes a handler and is not the handler class itself: it supplies Make, the Handler
// type, the name of the trusted CA variable and the library's wording for certificate, version and
// record failures. The cases compare against those constants, so they hold for each type in the
// list.
TYPED_TEST_SUITE(TLSTest, idtest::TLSHandlerTypes);

// --- Trust and the round trip ------------------------------------------------------------------

TYPED_TEST(TLSTest, VerifiedServerCarriesLinesBothWays) {
  struct Case {
    const char* name;
    const char* host;
    bool throughEnvironment;  // the library's variable instead of SSLOptions.RootCertFile
  } cases[] = {{"RootCertFileByName", "localhost", false},
               {"TrustedCAFileVariableByAddress", "127.0.0.1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the server thread starts: setenv must not race with the library's getenv.
    std::optional<ScopedEnv> env;
    // Because env is declared before the server and the client, it is destroyed after both, and
    // the old value returns only when they are gone.
    if (c.throughEnvironment) env.emplace(TypeParam::TrustedCAFileVariable, this->CA().CAFile());
    ScriptedServer::Options options = this->TLSServer(this->CA().Localhost());
    options.Script = {{"A1 NOOP", "A1 OK done\r\n"}};
    ScriptedServer server(options);
    auto client = this->Client(server, c.host);
    // Client has already set RootCertFile. It is cleared here so that the environment variable is
    // the one setting in this case that names the test CA; otherwise the case would pass without
    // the variable being read.
    if (c.throughEnvironment) client->SSLOptions.RootCertFile.clear();
    client->Open();
    ASSERT_TRUE(client->TLSActive());
    EXPECT_EQ(client->ReadLine(), u"* OK ready");
    client->WriteLine(u"A1 NOOP");
    EXPECT_EQ(client->ReadLine(), u"A1 OK done");
    client->Close();
    EXPECT_FALSE(client->TLSActive());
    EXPECT_FALSE(client->Connected());
    // The server works on its own thread, so the test waits for the connection to be finished
    // before it looks at the recorded lines.
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.ReceivedLines(), std::vector<std::string>{"A1 NOOP"});
  }
}

TYPED_TEST(TLSTest, WithoutTheTestCATheServerIsNotTrusted) {
  // Overrides whatever the variable held in the calling environment. A missing file named this way
  // is not reported as such: the handshake fails with an unknown issuer, unlike a missing
  // RootCertFile, which the next case expects to be named in the error.
  ScopedEnv env(TypeParam::TrustedCAFileVariable, this->CA().Directory() + "/no-such-file.pem");
  ScriptedServer server(this->TLSServer(this->CA().Localhost()));
  auto client = this->Client(server);
  client->SSLOptions.RootCertFile.clear();
  ExpectRaises<EIdOSSLUnderlyingCryptoError>([&] { client->Open(); },
                                             HandshakeError(TypeParam::UnknownIssuer));
}

TYPED_TEST(TLSTest, UnusableRootCertFileIsNamed) {
  ScriptedServer server(this->TLSServer(this->CA().Localhost()));
  auto client = this->Client(server);
  // The directory exists and the file does not, so the failure comes from loading the CA file and
  // not from judging the server's certificate, which would be accepted with the right CA.
  client->SSLOptions.RootCertFile = FromUtf8(this->CA().Directory() + "/missing.pem");
  ExpectRaises<EIdOSSLUnderlyingCryptoError>(
      [&] { client->Open(); },
      HandshakeError("No such file or directory: " + this->CA().Directory() + "/missing.pem"));
  EXPECT_FALSE(client->Connected());
}

// --- Handshake failures ------------------------------------------------------------------------

TYPED_TEST(TLSTest, HandshakeFailsBeforeAnyDataAndClosesTheSocket) {
  TestCA& ca = this->CA();
  // The rows differ in the certificate, the host or the server's version limit. The first two use
  // the same certificate but expect different reasons, because one host is a name and the other an
  // address. The last has a matching certificate and fails on the version alone: the server stops
  // at TLS 1.1 while the client's default minimum is 1.2.
  struct Case {
    const char* name;
    const TestCertificate& cert;
    const char* host;
    int serverMaxVersion;
    const char* reason;
  } cases[] = {
      {"NameMismatch", ca.OtherName(), "localhost", 0, TypeParam::NameMismatch},
      {"AddressMismatch", ca.OtherName(), "127.0.0.1", 0, TypeParam::AddressMismatch},
      {"Expired", ca.Expired(), "localhost", 0, TypeParam::Expired},
      {"SelfSigned", ca.SelfSigned(), "localhost", 0, TypeParam::SelfSigned},
      {"UntrustedChain", ca.Untrusted(), "localhost", 0, TypeParam::UnknownIssuer},
      {"ServerOnlyTLS11", ca.Localhost(), "localhost", TLS1_1_VERSION, TypeParam::ProtocolVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per row keeps the connection count and the recorded lines limited to that one
    // failed attempt.
    ScriptedServer server(this->TLSServer(c.cert, c.serverMaxVersion));
    auto client = this->Client(server, c.host);
    ExpectRaises<EIdOSSLUnderlyingCryptoError>([&] { client->Open(); }, HandshakeError(c.reason));
    EXPECT_FALSE(client->Connected());
    EXPECT_FALSE(client->TLSActive());
    ASSERT_TRUE(server.WaitForConnections(1));
    // An empty record shows that the client sent no protocol line on a connection whose handshake
    // failed.
    EXPECT_TRUE(server.ReceivedLines().empty());
  }
}

// The lowest version offered against servers that stop at TLS 1.2 or go up to TLS 1.3.
TYPED_TEST(TLSTest, LowestVersionSettingDecidesWhichServersAreAccepted) {
  // A handshake succeeds when the client's minimum is not above the server's maximum. A minimum of
  // 1.3 against a maximum of 1.2 leaves no common version, so that row carries a refusal text.
  struct Case {
    const char* name;
    TIdSSLVersion minVersion;
    int serverMaxVersion;
    const char* refusal;  // nullptr: the handshake succeeds
  } cases[] = {
      {"1.2 against a 1.2 server", sslvTLSv1_2, TLS1_2_VERSION, nullptr},
      {"1.3 against a 1.3 server", sslvTLSv1_3, 0, nullptr},
      {"1.3 against a 1.2 server", sslvTLSv1_3, TLS1_2_VERSION, TypeParam::ProtocolVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(this->TLSServer(this->CA().Localhost(), c.serverMaxVersion));
    auto client = this->Client(server);
    // Checked on the untouched handler, before the row's own value replaces it. The TLS 1.1 row of
    // the previous test relies on this default.
    EXPECT_EQ(client->SSLOptions.MinVersion, sslvTLSv1_2);  // the default
    client->SSLOptions.MinVersion = c.minVersion;
    if (c.refusal == nullptr) {
      client->Open();
      EXPECT_TRUE(client->TLSActive());
      client->Close();
    } else {
      ExpectRaises<EIdOSSLUnderlyingCryptoError>([&] { client->Open(); },
                                                 HandshakeError(c.refusal));
      EXPECT_FALSE(client->Connected());
    }
  }
}

TYPED_TEST(TLSTest, ServerClosingDuringTheHandshakeIsAnEOFViolation) {
  ScriptedServer::Options options;  // plain: it reads the ClientHello and hangs up
  options.Handler = [](ScriptedConn& conn) {
    // The ClientHello has to be read before closing. Closing a socket with unread input makes the
    // kernel send a reset instead of an orderly end, and the client would then see a connection
    // error and not an EOF.
    conn.ReadSome();
    conn.Close();
  };
  ScriptedServer server(options);
  auto client = this->Client(server);
  // Catches by the base class and records the actual type, so the next check fails if the more
  // specific time-out class was raised.
  const Raised raised = RaisedAs<EIdOSSLConnectError>([&] { client->Open(); });
  EXPECT_EQ(raised.type, TypeName<EIdOSSLConnectError>()) << "no time-out";
  EXPECT_EQ(raised.message,
            "Error connecting with SSL.\r\nEOF was observed that violates the protocol");
  EXPECT_FALSE(client->Connected());
}

// A server that takes the connection but never answers the ClientHello: the socket's receive
// time-out ends the handshake, with the text of every socket failure of a handshake and a class
// of its own beneath EIdOSSLConnectError, which the other handshake failures do not have.
TYPED_TEST(TLSTest, SilentServerEndsTheHandshakeWithTheSocketTimeout) {
  ScriptedServer::Options options;
  options.Handler = [](ScriptedConn& conn) { conn.WaitForClose(); };
  ScriptedServer server(options);
  auto client = this->Client(server);
  // Set before Open, because this limit also governs the handshake: it becomes the socket's
  // time-out, and without it the wait would last for the 30 s default.
  client->ReadTimeout = 300;
  const Raised raised = RaisedAs<EIdOSSLConnectError>([&] { client->Open(); });
  EXPECT_EQ(raised.type, TypeName<EIdTLSHandshakeTimeout>());
  // The second line is the system's text for EAGAIN, the error a blocking socket returns when its
  // receive time-out expires.
  EXPECT_EQ(raised.message, "Error connecting with SSL.\r\nResource temporarily unavailable");
  EXPECT_FALSE(client->Connected());
}

// --- Time-outs -----------------------------------------------------------------------------------

TYPED_TEST(TLSTest, SocketTimeoutsAreSetWhileTLSIsActive) {
  // Both -1 and 0 mean that no read limit was chosen, and the socket then gets 30000 ms. A
  // positive value such as 1500 is used as it is, for receiving and for sending.
  struct Case {
    int readTimeout;
    long expectedMs;
  } cases[] = {{-1, 30000}, {0, 30000}, {1500, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE("ReadTimeout " + std::to_string(c.readTimeout));
    ScriptedServer server(this->TLSServer(this->CA().Localhost()));
    auto client = this->Client(server);
    client->ReadTimeout = c.readTimeout;
    client->Open();
    EXPECT_EQ(SocketTimeouts(client->SocketHandle()), std::make_pair(c.expectedMs, c.expectedMs));
  }
}

// Waiting for data over TLS: with a ReadTimeout the read times out as on the plain socket;
// without one the socket's time-out (30 s, shortened here) ends it as the socket's error. A
// record that never completes is no data either.
TYPED_TEST(TLSTest, WaitEndsAtTheLimit) {
  // Two independent choices give four rows: what the server sends, and whether the client has its
  // own ReadTimeout. The expected message depends on the second alone.
  struct Case {
    const char* name;
    bool partialRecord;  // the server sends the first bytes of a record header, else nothing
    bool ownReadTimeout;
    const char* message;
  } cases[] = {
      {"SilentWithReadTimeout", false, true, "Read timed out."},
      {"PartialRecordWithReadTimeout", true, true, "Read timed out."},
      {"SilentWithSocketTimeout", false, false,
       "Socket Error # 11\r\nResource temporarily unavailable"},
      {"PartialRecordWithSocketTimeout", true, false,
       "Socket Error # 11\r\nResource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer::Options options = this->TLSServer(this->CA().Localhost());
    options.Handler = [&c](ScriptedConn& conn) {
      // A TLS record header has five bytes and these are the first three, so the length is
      // missing. The socket becomes readable, yet no record can be decoded, and the wait has to go
      // on until its limit.
      if (c.partialRecord) conn.SendRaw("\x17\x03\x03");
      conn.WaitForClose();
    };
    ScriptedServer server(options);
    // This handler type replaces the 30 s socket time-out with 300 ms to keep the test short. It
    // is not what Client creates, so it is built here and prepared through Aim.
    ShortSocketTimeout<typename TypeParam::Handler> client(300);
    this->Aim(client, server);
    client.ReadTimeout = c.ownReadTimeout ? 200 : -1;
    client.Open();
    // The handler's own ReadTimeout takes precedence over the socket default: 200 ms where it is
    // set, otherwise the shortened 300 ms.
    const long socketMs = c.ownReadTimeout ? 200 : 300;
    EXPECT_EQ(SocketTimeouts(client.SocketHandle()), std::make_pair(socketMs, socketMs));
    if (c.ownReadTimeout) {
      ExpectRaises<EIdReadTimeout>([&] { client.ReadLine(); }, c.message);
    } else {
      ExpectRaises<EIdSocketError>([&] { client.ReadLine(); }, c.message);
    }
    // A wait that ran out is not a disconnect: the handler stays connected, and closing is left to
    // its owner.
    EXPECT_TRUE(client.Connected());
  }
}

TYPED_TEST(TLSTest, CorruptRecordIsATLSError) {
  ScriptedServer::Options options = this->TLSServer(this->CA().Localhost());
  options.Handler = [](ScriptedConn& conn) {
    // The explicit length 5 is needed because the header contains a zero byte, at which a plain
    // string conversion would stop after three bytes. The last two bytes give a length of 0x0020,
    // or 32, matching the 32 filler bytes. The record is therefore complete and fails when it is
    // decrypted, where a short one would only make the read wait.
    conn.SendRaw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'));
    conn.WaitForClose();
  };
  ScriptedServer server(options);
  auto client = this->Client(server);
  client->Open();
  ExpectRaises<EIdOpenSSLAPISSLError>([&] { client->ReadLine(); }, TypeParam::BadRecord);
}

// --- Explicit TLS --------------------------------------------------------------------------------

TYPED_TEST(TLSTest, StartTLSUpgradesAnOpenPlainConnection) {
  ScriptedServer::Options options = this->TLSServer(this->CA().Localhost());
  // Only the mode changes: the connection begins in plain text, while the certificate set by
  // TLSServer stays in the options for the later upgrade.
  options.Mode = ScriptedServer::Security::Plain;
  options.Script = {{"A1 STARTTLS", "A1 OK begin TLS\r\n", Then::StartTLS},
                    {"A2 NOOP", "A2 OK done\r\n"}};
  ScriptedServer server(options);
  auto client = this->Client(server);
  // Has to come after Client, which turns PassThrough off, and before Open, which would otherwise
  // start a handshake with a server that is still speaking plain text.
  client->PassThrough = true;
  client->Open();
  EXPECT_FALSE(client->TLSActive());
  // The plain connection has no socket limits; the 30 s ones checked further down appear with
  // StartTLS.
  EXPECT_EQ(SocketTimeouts(client->SocketHandle()), std::make_pair(0L, 0L));
  EXPECT_EQ(client->ReadLine(), u"* OK ready");
  client->WriteLine(u"A1 STARTTLS");
  // The reply must be read before StartTLS, since it is the last plain line and the server begins
  // its side of the handshake after sending it.
  EXPECT_EQ(client->ReadLine(), u"A1 OK begin TLS");
  client->StartTLS();
  EXPECT_TRUE(client->TLSActive());
  EXPECT_EQ(SocketTimeouts(client->SocketHandle()), std::make_pair(30000L, 30000L));
  client->WriteLine(u"A2 NOOP");
  EXPECT_EQ(client->ReadLine(), u"A2 OK done");
  client->Close();
  ASSERT_TRUE(server.WaitForConnections(1));
  // The record spans the upgrade: the first line arrived in plain text and the second through TLS,
  // on the same connection.
  EXPECT_EQ(server.ReceivedLines(), (std::vector<std::string>{"A1 STARTTLS", "A2 NOOP"}));
}

TYPED_TEST(TLSTest, PlaintextReceivedBeforeStartTLSIsNeverReadAsProtected) {
  ScriptedServer::Options options = this->TLSServer(this->CA().Localhost());
  options.Mode = ScriptedServer::Security::Plain;
  options.Handler = [](ScriptedConn& conn) {
    conn.Send("OK\r\nINJECTED\r\n");  // one segment: the client's read takes both lines
    conn.StartTLS();
    conn.SendLine("AFTER");
    conn.WaitForClose();
  };
  ScriptedServer server(options);
  auto client = this->Client(server);
  client->PassThrough = true;
  client->Open();
  EXPECT_EQ(client->ReadLine(), u"OK");
  // Eight letters plus CR LF make 10 bytes. The assertion proves that the second line really was
  // buffered before the upgrade; had it not yet arrived, the final check would say nothing about
  // discarding it.
  ASSERT_EQ(client->InputBufferSize(), 10u);  // "INJECTED\r\n" waits in the buffer
  client->StartTLS();
  // StartTLS has to drop the buffered plain text. If it kept it, this read would return "INJECTED"
  // as though it had come through TLS.
  EXPECT_EQ(client->ReadLine(), u"AFTER");
}

TYPED_TEST(TLSTest, FailedStartTLSLeavesThePlainConnectionForTheCallerToClose) {
  // The certificate is issued for another name while the client connects to localhost, so the
  // upgrade is agreed in plain text and then fails at the name check.
  ScriptedServer::Options options = this->TLSServer(this->CA().OtherName());
  options.Mode = ScriptedServer::Security::Plain;
  options.Script = {{"A1 STARTTLS", "A1 OK begin TLS\r\n", Then::StartTLS}};
  ScriptedServer server(options);
  auto client = this->Client(server);
  client->PassThrough = true;
  client->Open();
  EXPECT_EQ(client->ReadLine(), u"* OK ready");
  client->WriteLine(u"A1 STARTTLS");
  EXPECT_EQ(client->ReadLine(), u"A1 OK begin TLS");
  ExpectRaises<EIdOSSLUnderlyingCryptoError>([&] { client->StartTLS(); },
                                             HandshakeError(TypeParam::NameMismatch));
  EXPECT_FALSE(client->TLSActive());
  // Unlike a failed Open with implicit TLS, a failed StartTLS leaves the socket open. The socket
  // limits are also back at 0, as before the attempt, and the caller has to call Close.
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(SocketTimeouts(client->SocketHandle()), std::make_pair(0L, 0L));
  client->Close();
  EXPECT_FALSE(client->Connected());
}

TYPED_TEST(TLSTest, StartTLSNeedsAnOpenConnection) {
  // Built directly and never opened: being capable of TLS is a property of the handler and needs
  // no connection, whereas StartTLS requires one and reports its absence with a class that is not
  // a handshake error.
  typename TypeParam::Handler client;
  EXPECT_TRUE(client.IsTLSCapable());
  ExpectRaises<EIdNotConnected>([&] { client.StartTLS(); }, "Not Connected");
}

}  // namespace
