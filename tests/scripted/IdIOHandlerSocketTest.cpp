// The socket IO handler against a scripted server on loopback. The transport cases are typed: over
// the plain socket handler and over each TLS handler (TLSHandlers.h) with implicit TLS.
#include "platform/net/IdIOHandlerSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "TLSHandlers.h"
#include "support/FullListener.h"
#include "support/Raised.h"
#include "support/ScriptedServer.h"
#include "support/TestCA.h"

using namespace idimap;

namespace {

using idtest::ScriptedConn;
using idtest::ScriptedServer;
using idtest::Then;

// A port on which nobody listens: bound, so no one else takes it while the test runs.
class ClosedPort {
 public:
  // Binds to loopback with port 0, which the zeroed address already holds, so the kernel picks a
  // free port and getsockname reads back which one. Since listen is never called, a TCP connect to
  // that port is refused at once instead of hanging.
  explicit ClosedPort(int family) : fd_(::socket(family, SOCK_STREAM, 0)) {
    sockaddr_storage address{};
    socklen_t length;
    // Each branch must set length to the size of its own address type: bind takes it as input, and
    // getsockname reads it as the room available before overwriting it.
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port field is in network byte order, so it is converted before Port() hands it to a
    // handler.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  // Closing the descriptor gives the port back to the system, so the object has to outlive the
  // connect attempt it serves.
  ~ClosedPort() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// --- Connecting ----------------------------------------------------------------------------------

struct RefusedCase {
  const char* host;
  // Must agree with host, as ClosedPort reserves the port on this family's loopback address only.
  int family;
};

class SocketRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// A failed Open must leave no half-made state behind: the handler reports itself as not connected
// and its handle is back at -1.
TEST_P(SocketRefusedTest, RaisesTheSystemsErrorAndStaysClosed) {
  ClosedPort closed(GetParam().family);
  TIdIOHandlerSocket socket;
  socket.Host = FromAscii(GetParam().host);
  socket.Port = closed.Port();
  try {
    socket.Open();
    ADD_FAILURE() << "connected to a closed port";
  } catch (const EIdSocketError& e) {
    // 111 is ECONNREFUSED on Linux; the number and the text are both pinned as literals.
    EXPECT_EQ(e.LastError(), 111);
    EXPECT_STREQ(e.what(), "Socket Error # 111\r\nConnection refused");
  }
  EXPECT_FALSE(socket.Connected());
  EXPECT_EQ(socket.SocketHandle(), -1);
}

INSTANTIATE_TEST_SUITE_P(Families, SocketRefusedTest,
                         ::testing::Values(RefusedCase{"127.0.0.1", AF_INET},
                                           RefusedCase{"::1", AF_INET6}),
                         [](const auto& info) {
                           return info.param.family == AF_INET ? "IPv4" : "IPv6";
                         });

// The error here comes from name lookup, before any connect. Resolver codes are negative and have
// their own texts, so the handler must not look up -2 as an errno value.
TEST(SocketConnectTest, NameThatDoesNotResolveRaisesTheResolversError) {
  TIdIOHandlerSocket socket;
  socket.Host = u"no-such-host.invalid";
  socket.Port = 143;
  try {
    socket.Open();
    ADD_FAILURE() << "a .invalid name resolved";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), -2);  // EAI_NONAME
    EXPECT_STREQ(e.what(), "Socket Error # -2\r\nName or service not known");
  }
  EXPECT_FALSE(socket.Connected());
}

// Each half leaves out one setting while the other is valid, so the exception type shows which
// check fired. The same handler serves both, so the first failed Open must not spoil the second.
TEST(SocketConnectTest, HostAndPortAreRequired) {
  TIdIOHandlerSocket socket;
  socket.Port = 143;
  ExpectRaises<EIdHostRequired>([&] { socket.Open(); }, "");
  socket.Host = u"127.0.0.1";
  socket.Port = 0;
  ExpectRaises<EIdPortRequired>([&] { socket.Open(); }, "");
}

TEST(SocketConnectTest, OpenSetsNoDelayAndCloseIsIdempotent) {
  ScriptedServer server({});
  TIdIOHandlerSocket socket;
  socket.Host = u"127.0.0.1";
  socket.Port = server.Port();
  socket.Open();
  ASSERT_TRUE(socket.Connected());
  // Starts at 0 so that a nonzero value afterwards can only have come from the kernel.
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(getsockopt(socket.SocketHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  // Opening twice is an error rather than a silent reconnect.
  ExpectRaises<EIdAlreadyConnected>([&] { socket.Open(); }, "Already connected.");
  socket.Close();
  socket.Close();
  EXPECT_FALSE(socket.Connected());
  EXPECT_EQ(socket.SocketHandle(), -1);
}

TEST(SocketConnectTest, ConnectDeadlineEndsAHangingConnect) {
  idtest::FullListener listener;
  TIdIOHandlerSocket socket;
  socket.Host = u"127.0.0.1";
  socket.Port = listener.Port();
  socket.ConnectTimeout = 300;
  ExpectRaises<EIdSocketError>(
      [&] { socket.Open(); },
      "Socket Error # " + std::to_string(ETIMEDOUT) + "\r\n" + std::string(strerror(ETIMEDOUT)));
  EXPECT_FALSE(socket.Connected());
}

TEST(SocketConnectTest, KeepAliveOnlyWhenAskedFor) {
  ScriptedServer server({});
  for (const bool keepAlive : {false, true}) {
    TIdIOHandlerSocket socket;
    socket.Host = u"127.0.0.1";
    socket.Port = server.Port();
    socket.KeepAlive = keepAlive;
    socket.ConnectTimeout = 5000;  // a deadline on a connect that succeeds changes nothing
    socket.Open();
    // Starts at -1, which would count as on, so the false case passes only if getsockopt really
    // wrote 0.
    int on = -1;
    socklen_t length = sizeof on;
    ASSERT_EQ(getsockopt(socket.SocketHandle(), SOL_SOCKET, SO_KEEPALIVE, &on, &length), 0);
    EXPECT_EQ(on != 0, keepAlive);
    socket.Close();
  }
}

// --- The same cases over plain TCP and over TLS --------------------------------------------------

// The transports: the plain socket handler, and each TLS handler trusting the test CA.
struct PlainSocket {
  static constexpr bool Tls = false;
  // Takes the CA without using it, so that Connect can call Make the same way for every transport.
  static std::unique_ptr<TIdIOHandlerSocket> Make(const idtest::TestCA&) {
    return std::make_unique<TIdIOHandlerSocket>();
  }
};

template <class Handlers>
struct ImplicitTLS {
  static constexpr bool Tls = true;
  static std::unique_ptr<TIdIOHandlerSocket> Make(const idtest::TestCA& ca) {
    std::unique_ptr<TIdTLSIOHandler> tls = Handlers::Make();
    // With PassThrough off, TLS is in place by the time Open returns, which Connect checks. This
    // and the root certificate are therefore set before the handler is handed out.
    tls->PassThrough = false;
    tls->SSLOptions.RootCertFile = FromUtf8(ca.CAFile());
    return tls;
  }
};

template <class Transport>
class TransportTest : public ::testing::Test {
 protected:
  // The CA is made once per transport, not per test: ca_ is a static member of a template, so each
  // instantiation has its own.
  static void SetUpTestSuite() { ca_ = std::make_unique<idtest::TestCA>(); }
  static void TearDownTestSuite() { ca_.reset(); }

  // A server of this kind: the default (greeting, then the script) or a handler of its own.
  static ScriptedServer::Options ServerOptions() {
    ScriptedServer::Options options;
    if (Transport::Tls) {
      options.Mode = ScriptedServer::Security::ImplicitTLS;
      options.TLS.Certificate = ca_->Localhost();
    }
    return options;
  }

  // Returns an opened client that the caller owns. It dials by name because the TLS server
  // presents the certificate from Localhost().
  static std::unique_ptr<TIdIOHandlerSocket> Connect(const ScriptedServer& server,
                                                     int readTimeout = -1) {
    std::unique_ptr<TIdIOHandlerSocket> client = Transport::Make(*ca_);
    client->Host = u"localhost";
    client->Port = server.Port();
    client->ReadTimeout = readTimeout;
    client->Open();
    // Keeps a TLS case from passing unnoticed over a plain connection, and the reverse.
    EXPECT_EQ(client->TLSActive(), Transport::Tls);
    return client;
  }

 private:
  static inline std::unique_ptr<idtest::TestCA> ca_;
};

using Transports = idtest::BesideTLSHandlers<PlainSocket, ImplicitTLS>::type;
// Every TYPED_TEST below runs once per transport. Fixture members need this-> there, since the
// base class depends on the type parameter.
TYPED_TEST_SUITE(TransportTest, Transports);

TYPED_TEST(TransportTest, LinesGoBothWays) {
  auto options = this->ServerOptions();
  options.Script = {{"A1 NOOP", "A1 OK done\r\n"}};
  ScriptedServer server(options);
  auto client = this->Connect(server);
  EXPECT_EQ(client->ReadLine(), u"* OK ready");
  EXPECT_FALSE(client->CanRead(50));  // the server now waits for the command
  client->WriteLine(u"A1 NOOP");
  EXPECT_TRUE(client->CanRead(5000));
  EXPECT_EQ(client->ReadLine(), u"A1 OK done");
  // LOGOUT is not in the script, yet the server answers it and records it among the received
  // lines.
  client->WriteLine(u"A2 LOGOUT");
  EXPECT_EQ(client->ReadLine(), u"* BYE logging out");
  EXPECT_EQ(client->ReadLine(), u"A2 OK LOGOUT completed");
  client->Close();
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_EQ(server.ReceivedLines(), (std::vector<std::string>{"A1 NOOP", "A2 LOGOUT"}));
}

TYPED_TEST(TransportTest, LargeReplyArrivesIntact) {
  std::string payload;
  // Running numbers make a lost, repeated or swapped block visible. The loop stops at the first
  // size of 300000 or more, here 300002 bytes, so the read below uses payload.size().
  for (int i = 0; payload.size() < 300000; ++i) payload += std::to_string(i) + ",";
  auto options = this->ServerOptions();
  options.Handler = [&](ScriptedConn& conn) {
    conn.Send(payload);
    conn.WaitForClose();
  };
  ScriptedServer server(options);
  auto client = this->Connect(server);
  // The payload has no line ends, so it is read by length. It is pure ASCII, so one byte gives one
  // character.
  EXPECT_EQ(client->ReadText(static_cast<int64_t>(payload.size()), TIdTextEncoding::EightBit),
            FromAscii(payload));
}

struct CloseCase {
  const char* name;
  bool closeNotify;  // over TLS: close_notify before the FIN, or a bare FIN
};

// The line sent before the close must still be delivered; only the next read raises. Over TLS a
// bare FIN could be reported as a truncated stream, but callers are to see the same graceful close
// in both cases.
TYPED_TEST(TransportTest, PeerCloseEndsTheInputGracefully) {
  for (const CloseCase& c : {CloseCase{"with close_notify", true}, CloseCase{"bare FIN", false}}) {
    SCOPED_TRACE(c.name);
    auto options = this->ServerOptions();
    options.Handler = [&](ScriptedConn& conn) {
      conn.SendLine("* OK bye");
      conn.Close(c.closeNotify);
    };
    ScriptedServer server(options);
    auto client = this->Connect(server);
    EXPECT_EQ(client->ReadLine(), u"* OK bye");
    ExpectRaises<EIdConnClosedGracefully>([&] { client->ReadLine(); },
                                          "Connection Closed Gracefully.");
    EXPECT_TRUE(client->ClosedByPeer());
  }
}

// The server hangs, so only the read timeout of 200 ends ReadLine. A timeout is not a disconnect:
// the client still counts as connected afterwards.
TYPED_TEST(TransportTest, SilentServerGivesReadTimeout) {
  auto options = this->ServerOptions();
  options.Greeting = "";
  options.Script = {{"", "", Then::Hang}};
  ScriptedServer server(options);
  auto client = this->Connect(server, 200);
  ExpectRaises<EIdReadTimeout>([&] { client->ReadLine(); }, "Read timed out.");
  EXPECT_TRUE(client->Connected());
}

// The first send after the peer's RST reports the reset itself (ECONNRESET); the socket then
// counts as broken and later sends give EPIPE. Neither raises SIGPIPE.
TYPED_TEST(TransportTest, ResetByPeerWhileWriting) {
  auto options = this->ServerOptions();
  options.Greeting = "";
  options.Script = {{"", "", Then::Reset}};
  ScriptedServer server(options);
  auto client = this->Connect(server);
  // Both waits are needed before writing. A send made before the RST arrives would just land in
  // the kernel's buffer and succeed, and the test would fail at random.
  ASSERT_TRUE(server.WaitForConnections(1));
  ASSERT_TRUE(client->CanRead(5000));  // the RST has arrived
  try {
    client->WriteLine(u"A1 NOOP");
    ADD_FAILURE() << "write after reset succeeded";
  } catch (const EIdSocketError& e) {
    // 104 is ECONNRESET on Linux. The TLS handlers must pass on the same system number and text as
    // the plain socket, not an error of their TLS library.
    EXPECT_EQ(e.LastError(), 104);
    EXPECT_STREQ(e.what(), "Socket Error # 104\r\nConnection reset by peer");
  }
  ExpectRaises<EIdSocketError>([&] { client->WriteLine(u"A2 NOOP"); },
                               "Socket Error # 32\r\nBroken pipe");
}

// What ends a look for input (CanRead) before its time while the server has sent nothing.
enum class LookEnd { Stop, Wake };

// A look for input ends at once at the stop, before its grace is over, and when the caller's
// wake descriptor becomes readable; a read still waits for its answer after either (within the
// grace after the stop), so a client can still say goodbye. The look's bound far exceeds the
// test's: only a look that ignores them reaches it.
TYPED_TEST(TransportTest, ALookEndsAtTheStopOrTheWakeAndAReadStillWaitsForItsAnswer) {
  for (const LookEnd end : {LookEnd::Stop, LookEnd::Wake}) {
    SCOPED_TRACE(end == LookEnd::Stop ? "stop" : "wake");
    auto options = this->ServerOptions();
    options.Handler = [](ScriptedConn& conn) {
      conn.SendLine("* OK ready");
      if (conn.ReadLine() != "A1 LOGOUT") return;
      // The answer comes while the client's read waits for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      conn.SendLine("A1 OK done");
      conn.WaitForClose();
    };
    ScriptedServer server(options);
    TIdStopSignal stop(60000);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    auto client = this->Connect(server);
    client->StopSignal = &stop;
    client->WakeHandle = wake;
    EXPECT_EQ(client->ReadLine(), u"* OK ready");
    EXPECT_FALSE(client->CanRead(20));  // neither yet: the look runs its time
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (end == LookEnd::Stop) {
        stop.Stop();
      } else {
        const uint64_t one = 1;
        EXPECT_EQ(::write(wake, &one, sizeof one), 8);
      }
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->CanRead(60000));
    ender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    if (end == LookEnd::Stop) {
      EXPECT_GT(stop.GraceLeftMs(), 0) << "the look waited out the grace";
    }
    client->WriteLine(u"A1 LOGOUT");
    EXPECT_EQ(client->ReadLine(), u"A1 OK done");
    client->Close();
    ::close(wake);
  }
}

}  // namespace
