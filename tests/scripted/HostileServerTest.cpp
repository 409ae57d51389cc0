// The client against servers that misbehave: each case ends in a clear exception (class and
// text), within a stated bound, with the connection closed afterwards.
//
// Bounds: the client has no read time-out of its own (ReadTimeout is infinite by default) and
// the TLS transport otherwise puts 30 s on the socket. Wherever a server would keep the client
// waiting, the test sets ReadTimeout (which the TLS transport also applies to its socket), so
// each such case ends within that time-out, counted per wait for data (not per line).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Protocols/IdIMAP4.h"
#include "TLSHandlers.h"
#include "platform/mime/IdMessage.h"
#include "platform/net/IdIOHandlerSocket.h"
#include "support/ImapTranscript.h"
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
using Security = ScriptedServer::Security;

constexpr int kReadTimeoutMs = 1000;
const char* const kPassword = "s3cr3t-pw";

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Makes a TLS handler (a factory of TLSHandlers.h).
using TLSFactory = std::unique_ptr<TIdTLSIOHandler> (*)();

// A client and its transport, plain or implicit TLS over the handler makeTLS makes, pointed at a
// scripted server.
struct Client {
  explicit Client(const ScriptedServer& server, Security mode, const std::string& caFile,
                  int readTimeout = kReadTimeoutMs, TLSFactory makeTLS = nullptr) {
    if (mode == Security::ImplicitTLS) {
      std::unique_ptr<TIdTLSIOHandler> tls = makeTLS();
      tls->SSLOptions.RootCertFile = FromUtf8(caFile);
      io = std::move(tls);
      imap.SetIOHandler(io.get());
      imap.SetUseTLS(utUseImplicitTLS);
    } else {
      io = std::make_unique<TIdIOHandlerSocket>();
      imap.SetIOHandler(io.get());
    }
    imap.SetHost(u"localhost");
    imap.SetPort(server.Port());
    imap.ReadTimeout = readTimeout;
    imap.Username = u"u";
    imap.Password = FromUtf8(kPassword);
  }
  ~Client() { imap.SetIOHandler(nullptr); }

  std::unique_ptr<TIdIOHandler> io;
  TIdIMAP4 imap;
};

class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = std::make_unique<TestCA>(); }
  static void TearDownTestSuite() { ca_.reset(); }

  void SetUp() override { descriptors_ = OpenDescriptors(); }
  // Every socket and file of the case (client and server) is closed once its objects are gone.
  void TearDown() override { EXPECT_EQ(OpenDescriptors(), descriptors_); }

  static ScriptedServer::Options Server(Security mode,
                                        std::function<void(ScriptedConn&)> handler = {}) {
    ScriptedServer::Options options;
    options.Mode = mode;
    options.TLS.Certificate = ca_->Localhost();
    options.Handler = std::move(handler);
    return options;
  }

  static std::unique_ptr<TestCA> ca_;
  int descriptors_ = 0;
};

std::unique_ptr<TestCA> HostileTest::ca_;

// The same cases over a plain connection and over implicit TLS with each TLS handler.
struct PlainMode {
  static constexpr Security Mode = Security::Plain;
  static constexpr TLSFactory Make = nullptr;
};

template <class Handlers>
struct TLSMode {
  using Handler = typename Handlers::Handler;
  static constexpr Security Mode = Security::ImplicitTLS;
  static constexpr TLSFactory Make = &Handlers::Make;
};

template <class Transport>
class HostileBothTest : public HostileTest {
 protected:
  // A client over this transport.
  static Client ClientFor(const ScriptedServer& server) {
    return Client(server, Transport::Mode, ca_->CAFile(), kReadTimeoutMs, Transport::Make);
  }
};

using Transports = idtest::BesideTLSHandlers<PlainMode, TLSMode>::type;
TYPED_TEST_SUITE(HostileBothTest, Transports);

// The TLS cases, over each TLS handler.
template <class Handlers>
class HostileTLSTest : public HostileTest {};

TYPED_TEST_SUITE(HostileTLSTest, idtest::TLSHandlerTypes);

// --- A server that is slow or silent -----------------------------------------------------------

// Bound: ReadTimeout (1 s) on the wait for the greeting.
TYPED_TEST(HostileBothTest, AcceptsAndNeverSpeaks) {
  ScriptedServer server(
      this->Server(TypeParam::Mode, [](ScriptedConn& conn) { conn.WaitForClose(); }));
  Client client = this->ClientFor(server);
  Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(true); });
  EXPECT_EQ(r.type, TypeName<EIdReadTimeout>());
  EXPECT_EQ(r.message, "Read timed out.");
  EXPECT_FALSE(client.io->Connected());
}

// ReadTimeout limits each wait for data, not the whole line: a greeting that comes a byte at a
// time with gaps shorter than the time-out is read to its end, however long that takes in all
// (a server can stretch one line out indefinitely); one gap longer than it ends the session.
TYPED_TEST(HostileBothTest, GreetingOneByteAtATime) {
  struct Case {
    int gapMs;
    bool completes;
  };
  for (Case c : {Case{300, true}, Case{1500, false}}) {
    SCOPED_TRACE(c.gapMs);
    ScriptedServer server(this->Server(TypeParam::Mode, [gap = c.gapMs](ScriptedConn& conn) {
      for (char byte : std::string("* OK hi\r\n")) {
        conn.Send(std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        if (gap > kReadTimeoutMs) break;  // the client has given up after the first byte
      }
      conn.WaitForClose();
    }));
    Client client = this->ClientFor(server);
    if (c.completes) {
      EXPECT_TRUE(client.imap.OpenSession(false));
      EXPECT_EQ(client.imap.GreetingBanner(), u"hi");
      client.imap.CloseSession(false);
    } else {
      Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(false); });
      EXPECT_EQ(r.type, TypeName<EIdReadTimeout>());
      EXPECT_EQ(r.message, "Read timed out.");
    }
    EXPECT_FALSE(client.io->Connected());
  }
}

// --- Lines the client must not take in whole ---------------------------------------------------

TYPED_TEST(HostileBothTest, LongGreetingLines) {
  struct Case {
    size_t length;  // bytes before the CR LF; the limit, 16384, counts the CR as well
    bool accepted;
  };
  for (Case c : {Case{16383, true}, Case{16384, false}, Case{1000000, false}}) {
    SCOPED_TRACE(c.length);
    const std::string line = "* OK " + std::string(c.length - 5, 'x');
    ScriptedServer server(this->Server(TypeParam::Mode, [&line](ScriptedConn& conn) {
      conn.SendLine(line);
      conn.WaitForClose();
    }));
    Client client = this->ClientFor(server);
    if (c.accepted) {
      EXPECT_TRUE(client.imap.OpenSession(false));
      EXPECT_EQ(client.imap.GreetingBanner().size(), c.length - 5);
      client.imap.CloseSession(false);
    } else {
      Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(false); });
      EXPECT_EQ(r.type, TypeName<EIdReadLnMaxLineLengthExceeded>());
      EXPECT_EQ(r.message, "Max line length exceeded.");
    }
    EXPECT_FALSE(client.io->Connected());
  }
}

TEST_F(HostileTest, GreetingWithNulBytesAndBareCarriageReturns) {
  const std::string greeting("* OK a\0b\rc\r\rd", 13);
  ScriptedServer server(Server(Security::Plain, [&greeting](ScriptedConn& conn) {
    conn.SendLine(greeting);
    conn.WaitForClose();
  }));
  Client client(server, Security::Plain, ca_->CAFile());
  EXPECT_TRUE(client.imap.OpenSession(false));
  EXPECT_EQ(client.imap.GreetingBanner(), String(u"a\0b\rc\r\rd", 8));
  client.imap.CloseSession(false);
  EXPECT_FALSE(client.io->Connected());
}

// --- Literals and numbers ----------------------------------------------------------------------

// A selected session on a server that answers the FETCH of message 1 with the given bytes and
// then closes.
ScriptedServer::Options FetchServer(const std::string& fetchReply) {
  ScriptedServer::Options options;
  options.Script = {
      {"C1 LOGIN \"u\" \"s3cr3t-pw\"", "C1 OK done\r\n"},
      {"C2 CAPABILITY", "* CAPABILITY IMAP4rev1\r\nC2 OK done\r\n"},
      {"C3 SELECT \"INBOX\"", "* 1 EXISTS\r\nC3 OK [READ-WRITE] done\r\n"},
      {"^C4 .*FETCH.*$", fetchReply, Then::Close, true},
  };
  return options;
}

TEST_F(HostileTest, FetchLiteralSizes) {
  struct Case {
    const char* name;
    std::string reply;
    std::string type;
    std::string message;
  };
  const Case cases[] = {
      {"FarLargerThanSent", "* 1 FETCH (RFC822 {2000000000}\r\nFrom: a\r\n",
       TypeName<EIdConnClosedGracefully>(), "Connection Closed Gracefully."},
      {"Negative", "* 1 FETCH (RFC822 {-5}\r\nFrom: a\r\n)\r\nC4 OK done\r\n",
       TypeName<EIdReplyIMAP4Error>(),
       "Unexpected: Non-last response line (i.e. a data line) only contained one word, instead "
       "of a * followed by one or more words, offending line: )"},
      {"NotANumber", "* 1 FETCH (RFC822 {x}\r\nFrom: a\r\n)\r\nC4 OK done\r\n",
       TypeName<EConvertError>(), "''x'' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(FetchServer(c.reply));
    Client client(server, Security::Plain, ca_->CAFile());
    ASSERT_TRUE(client.imap.OpenSession(true));
    ASSERT_TRUE(client.imap.OpenMailbox(u"INBOX"));
    TIdMessage message;
    Raised r = RaisedAs<Exception>([&] { client.imap.FetchMessage(1, message); });
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.message, c.message);
    client.imap.CloseSession(false);
    EXPECT_FALSE(client.io->Connected());
  }
}

// A logged-in session whose SELECT is answered with the given bytes.
ScriptedServer::Options SelectServer(const std::string& selectReply, Then after = Then::Continue) {
  ScriptedServer::Options options;
  options.Script = {
      {"C1 LOGIN \"u\" \"s3cr3t-pw\"", "C1 OK done\r\n"},
      {"C2 CAPABILITY", "* CAPABILITY IMAP4rev1\r\nC2 OK done\r\n"},
      {"C3 SELECT \"INBOX\"", selectReply, after},
  };
  return options;
}

TEST_F(HostileTest, ExistsBeyondRangeIsAConversionError) {
  ScriptedServer server(SelectServer("* 2147483648 EXISTS\r\nC3 OK [READ-WRITE] done\r\n"));
  Client client(server, Security::Plain, ca_->CAFile());
  ASSERT_TRUE(client.imap.OpenSession(true));
  Raised r = RaisedAs<Exception>([&] { client.imap.OpenMailbox(u"INBOX"); });
  EXPECT_EQ(r.type, TypeName<EConvertError>());
  EXPECT_EQ(r.message, "''2147483648'' is not a valid integer value");
  client.imap.CloseSession(false);
  EXPECT_FALSE(client.io->Connected());
}

TEST_F(HostileTest, NegativeExistsIsIgnored) {
  ScriptedServer server(SelectServer("* -5 EXISTS\r\nC3 OK [READ-WRITE] done\r\n"));
  Client client(server, Security::Plain, ca_->CAFile());
  ASSERT_TRUE(client.imap.OpenSession(true));
  ASSERT_TRUE(client.imap.OpenMailbox(u"INBOX"));
  EXPECT_EQ(client.imap.Mailbox().TotalMessageCount, 0);
  client.imap.CloseSession(true);
  EXPECT_FALSE(client.io->Connected());
}

// --- Literals wherever they come -----------------------------------------------------------------

std::string Literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// A literal's bytes are data, in every place that collects lines: bytes that look like a tagged
// completion, like "* 99 EXISTS" or like a longer-than-allowed line change nothing; the count is
// the server's real one and the session ends cleanly.
TYPED_TEST(HostileBothTest, LiteralsAreDataWhereverTheyCome) {
  struct Case {
    const char* name;
    std::string greeting;   // CR LF added
    std::string loginTail;  // after the tagged OK of LOGIN (waiting when SELECT is sent)
    std::string selectUntagged;
    std::string logoutUntagged;
  };
  const std::string fake = "* 99 EXISTS\r\nC3 OK [READ-WRITE] SELECT completed\r\n";
  const std::string plainGreeting = "* OK ready";
  const Case cases[] = {
      {"greeting", "* X-NOTE " + Literal("* PREAUTH fake\r\n") + "\r\n* OK real", "", "", ""},
      {"select: tagged completion", plainGreeting, "",
       "* 1 FETCH (BODY[] " + Literal("C3 OK SELECT completed\r\n") + ")\r\n", ""},
      {"select: exists and tagged", plainGreeting, "",
       "* 1 FETCH (BODY[] " + Literal(fake) + " FLAGS ())\r\n", ""},
      {"select: bigger than any line", plainGreeting, "",
       "* 1 FETCH (BODY[] " + Literal(std::string(40000, 'x') + fake) + ")\r\n", ""},
      {"drain", plainGreeting,
       "* 1 FETCH (BODY[] " + Literal(std::string(40000, 'x') + fake) + ")\r\n", "", ""},
      {"logout", plainGreeting, "", "",
       "* BYE [X-NOTE " + Literal("C4 OK pretend\r\n") + "] going\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer::Options options = this->Server(TypeParam::Mode);
    options.Greeting = c.greeting;
    options.Script = {
        {"C1 LOGIN \"u\" \"s3cr3t-pw\"", "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n" + c.loginTail},
        {"C2 SELECT \"INBOX\"", c.selectUntagged + "* 23 EXISTS\r\nC2 OK [READ-WRITE] done\r\n"},
        {"C3 LOGOUT", c.logoutUntagged + "* BYE bye\r\nC3 OK done\r\n", Then::Close},
    };
    ScriptedServer server(options);
    Client client = this->ClientFor(server);
    client.imap.MilliSecsToWaitToClearBuffer = 100;  // the drain case's line is waiting
    ASSERT_TRUE(client.imap.OpenSession(true));
    // The banner is the first text line: in the greeting case, the data line with its literal.
    EXPECT_EQ(ToUtf8(client.imap.GreetingBanner()),
              c.greeting == plainGreeting ? "ready" : "X-NOTE {16}\r\n* PREAUTH fake");
    client.imap.TagCounter = 1;
    ASSERT_TRUE(client.imap.OpenMailbox(u"INBOX"));
    EXPECT_EQ(client.imap.Mailbox().TotalMessageCount, 23);
    client.imap.CloseSession(true);
    EXPECT_EQ(Lines(client.imap.LastReply().ExtraLines()), (std::vector<std::string>{"done"}));
    EXPECT_FALSE(client.io->Connected());
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.ReceivedLines().size(), 3u);
  }
}

// Sizes far beyond the bytes that follow: the largest 32-bit size is waited for, and when the
// server closes the closed connection is reported, not a count taken from inside the literal;
// a size beyond 32 bits is a malformed response, raised at once.
TYPED_TEST(HostileBothTest, AnnouncedLiteralSizeBeyondTheBytesSent) {
  for (const char* size : {"4294967295", "4294967296", "18446744073709551615"}) {
    SCOPED_TRACE(size);
    const bool malformed = std::string(size) != "4294967295";
    ScriptedServer::Options options = this->Server(TypeParam::Mode);
    options.Script = {
        {"C1 LOGIN \"u\" \"s3cr3t-pw\"", "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n"},
        {"C2 SELECT \"INBOX\"",
         std::string("* 1 FETCH (BODY[] {") + size + "}\r\n* 99 EXISTS\r\nC2 OK done\r\n",
         Then::Close},
    };
    ScriptedServer server(options);
    Client client = this->ClientFor(server);
    ASSERT_TRUE(client.imap.OpenSession(true));
    Raised r = RaisedAs<Exception>([&] { client.imap.OpenMailbox(u"INBOX"); });
    if (malformed) {
      EXPECT_EQ(r.type, TypeName<EIdReplyIMAP4Error>());
      EXPECT_EQ(r.message, std::string("Unexpected: Literal size is not a 32-bit number, "
                                       "offending line: * 1 FETCH (BODY[] {") +
                               size + "}");
    } else {
      EXPECT_EQ(r.type, TypeName<EIdConnClosedGracefully>());
      EXPECT_EQ(r.message, "Connection Closed Gracefully.");
    }
    EXPECT_NE(client.imap.Mailbox().TotalMessageCount, 99);
    EXPECT_NO_THROW(client.imap.CloseSession(true));
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.ReceivedLines().size(), 2u) << "no LOGOUT after the end of the input";
  }
}

// --- The real error after the server closes
// --------------------------------------------------------

// The server refuses or leaves and closes: the user sees its words, no LOGOUT is sent, closing
// raises nothing.
TYPED_TEST(HostileBothTest, RealErrorAfterTheServerCloses) {
  struct Case {
    const char* name;
    std::string reply;
    Then after;
    std::string type;
    std::string message;
  };
  const Case cases[] = {
      {"no then close", "C1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n", Then::Close,
       TypeName<EIdReplyIMAP4Error>(), "[AUTHENTICATIONFAILED] Invalid credentials\r\n"},
      {"bye then close", "* BYE too many connections\r\n", Then::Close,
       TypeName<EIdDisconnectedProbablyIdledOut>(),
       "Server has gracefully disconnected you, possibly because the connection was idle for "
       "too long."},
      {"bye and stays", "* BYE too many connections\r\n", Then::Hang,
       TypeName<EIdDisconnectedProbablyIdledOut>(),
       "Server has gracefully disconnected you, possibly because the connection was idle for "
       "too long."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer::Options options = this->Server(TypeParam::Mode);
    options.Script = {{"C1 LOGIN \"u\" \"s3cr3t-pw\"", c.reply, c.after}};
    ScriptedServer server(options);
    Client client = this->ClientFor(server);
    const auto start = std::chrono::steady_clock::now();
    Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(true); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kReadTimeoutMs))
        << "no wait for an answer to LOGOUT";
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(client.io->Connected());
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.ReceivedLines(), (std::vector<std::string>{"C1 LOGIN \"u\" \"s3cr3t-pw\""}));
  }
}

// A server silent after the greeting costs one time-out, not a second one for LOGOUT: with
// ReadTimeout, and over TLS with the socket's own time-out alone.
TYPED_TEST(HostileBothTest, SilenceAfterTheGreetingCostsOneTimeOut) {
  ScriptedServer::Options options = this->Server(TypeParam::Mode);
  options.Script = {{"C1 LOGIN \"u\" \"s3cr3t-pw\"", "", Then::Hang}};
  ScriptedServer server(options);
  Client client = this->ClientFor(server);
  if constexpr (TypeParam::Mode == Security::ImplicitTLS) {
    // The socket's time-out without ReadTimeout shortened, to keep the test fast.
    auto tls =
        std::make_unique<idtest::ShortSocketTimeout<typename TypeParam::Handler>>(kReadTimeoutMs);
    tls->SSLOptions.RootCertFile = FromUtf8(this->ca_->CAFile());
    client.imap.SetIOHandler(tls.get());
    client.io = std::move(tls);
    client.imap.SetUseTLS(utUseImplicitTLS);
    client.imap.ReadTimeout = IdTimeoutInfinite;
  }
  const auto start = std::chrono::steady_clock::now();
  Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(true); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.type, "");
  EXPECT_GE(took, std::chrono::milliseconds(kReadTimeoutMs - 50));
  EXPECT_LT(took, std::chrono::milliseconds(kReadTimeoutMs * 3 / 2)) << "a second wait";
  EXPECT_FALSE(client.io->Connected());
  ASSERT_TRUE(server.WaitForConnections(1));
  EXPECT_EQ(server.ReceivedLines(), (std::vector<std::string>{"C1 LOGIN \"u\" \"s3cr3t-pw\""}));
}

// --- The connection ending in the middle ---------------------------------------------------------

TEST_F(HostileTest, ByeInTheMiddleOfSelect) {
  ScriptedServer server(SelectServer("* 3 EXISTS\r\n* BYE shutting down\r\n", Then::Close));
  Client client(server, Security::Plain, ca_->CAFile());
  ASSERT_TRUE(client.imap.OpenSession(true));
  Raised r = RaisedAs<Exception>([&] { client.imap.OpenMailbox(u"INBOX"); });
  EXPECT_EQ(r.type, TypeName<EIdDisconnectedProbablyIdledOut>());
  EXPECT_EQ(r.message,
            "Server has gracefully disconnected you, possibly because the connection was idle "
            "for too long.");
  EXPECT_EQ(client.imap.SessionState, ssDroppedByServer);
  client.imap.CloseSession(false);
  EXPECT_FALSE(client.io->Connected());
}

TEST_F(HostileTest, ResetInTheMiddleOfAResponse) {
  ScriptedServer server(SelectServer("* 3 EXISTS\r\n* 0 RECENT\r\n", Then::Reset));
  Client client(server, Security::Plain, ca_->CAFile());
  ASSERT_TRUE(client.imap.OpenSession(true));
  Raised r = RaisedAs<Exception>([&] { client.imap.OpenMailbox(u"INBOX"); });
  EXPECT_EQ(r.type, TypeName<EIdSocketError>());
  EXPECT_EQ(r.message, "Socket Error # 104\r\nConnection reset by peer");
  client.imap.CloseSession(false);
  EXPECT_FALSE(client.io->Connected());
}

// --- TLS -----------------------------------------------------------------------------------------

TYPED_TEST(HostileTLSTest, CloseInTheMiddleOfTheHandshake) {
  ScriptedServer::Options options = this->Server(Security::ImplicitTLS, [](ScriptedConn& conn) {
    conn.ReadSome();  // the ClientHello
    conn.Close(false);
  });
  options.RawTLS = true;
  ScriptedServer server(options);
  Client client(server, Security::ImplicitTLS, this->ca_->CAFile(), kReadTimeoutMs,
                TypeParam::Make);
  Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(true); });
  EXPECT_EQ(r.type, TypeName<EIdOSSLConnectError>());
  EXPECT_EQ(r.message, "Error connecting with SSL.\r\nEOF was observed that violates the protocol");
  EXPECT_FALSE(client.io->Connected());
}

TYPED_TEST(HostileTLSTest, RefusedServers) {
  struct Case {
    const char* name;
    const TestCertificate& certificate;
    int maxVersion;
  };
  const Case cases[] = {
      {"TLS1_0Only", this->ca_->Localhost(), TLS1_VERSION},
      {"TLS1_1Only", this->ca_->Localhost(), TLS1_1_VERSION},
      {"OtherName", this->ca_->OtherName(), 0},
      {"Expired", this->ca_->Expired(), 0},
      {"SelfSigned", this->ca_->SelfSigned(), 0},
      {"UntrustedChain", this->ca_->Untrusted(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer::Options options = this->Server(Security::ImplicitTLS);
    options.TLS.Certificate = c.certificate;
    options.TLS.MaxVersion = c.maxVersion;
    options.TLS.MinVersion = c.maxVersion;
    ScriptedServer server(options);
    Client client(server, Security::ImplicitTLS, this->ca_->CAFile(), kReadTimeoutMs,
                  TypeParam::Make);
    Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(true); });
    EXPECT_EQ(r.type, TypeName<EIdOSSLUnderlyingCryptoError>());
    EXPECT_EQ(r.message.rfind("Error connecting with SSL.", 0), 0u) << r.message;
    EXPECT_FALSE(client.io->Connected());
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_TRUE(server.ReceivedLines().empty());
  }
}

// Plaintext sent behind the STARTTLS "OK", before the handshake, is never read as if it had come
// over TLS: either in the same packet as the OK (the client has it buffered) or a moment later
// (it lands in the handshake).
TYPED_TEST(HostileTLSTest, PlaintextInjectedAfterStartTLS) {
  for (bool samePacket : {true, false}) {
    SCOPED_TRACE(samePacket ? "same packet" : "later");
    const std::string injected = "* CAPABILITY IMAP4rev1 INJECTED\r\n";
    ScriptedServer::Options options = this->Server(Security::Plain, [&](ScriptedConn& conn) {
      conn.SendLine("* OK ready");
      if (conn.ReadLine() != "C1 CAPABILITY") return;
      conn.Send("* CAPABILITY IMAP4rev1 STARTTLS\r\nC1 OK done\r\n");
      if (conn.ReadLine() != "C2 STARTTLS") return;
      if (samePacket) {
        conn.Send("C2 OK go\r\n" + injected);
      } else {
        conn.Send("C2 OK go\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        conn.Send(injected);
      }
      conn.StartTLS();
      for (;;) {
        std::string line = conn.ReadLine();
        std::string tag = line.substr(0, line.find(' '));
        if (line.find("CAPABILITY") != std::string::npos) {
          conn.Send("* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
        } else if (line.find("LOGOUT") != std::string::npos) {
          conn.Send("* BYE bye\r\n" + tag + " OK done\r\n");
          conn.Close();
          return;
        } else {
          conn.Send(tag + " OK done\r\n");
        }
      }
    });
    ScriptedServer server(options);
    auto tls = TypeParam::Make();
    tls->SSLOptions.RootCertFile = FromUtf8(this->ca_->CAFile());
    TIdIMAP4 imap;
    imap.SetIOHandler(tls.get());
    imap.SetUseTLS(utUseExplicitTLS);
    imap.SetHost(u"localhost");
    imap.SetPort(server.Port());
    imap.ReadTimeout = kReadTimeoutMs;
    imap.Username = u"u";
    imap.Password = u"p";
    try {
      imap.OpenSession(true);
      EXPECT_TRUE(tls->TLSActive());
      EXPECT_EQ(imap.Capabilities().IndexOf(u"INJECTED"), -1);
      for (const TStringList* lines : {&imap.LastReply().Text(), &imap.LastReply().ExtraLines()}) {
        for (const String& line : *lines) EXPECT_EQ(line.find(u"INJECTED"), String::npos);
      }
      imap.CloseSession(true);
    } catch (const Exception& e) {
      // Refusing the session is a clean outcome too, but not with the injected text in it.
      EXPECT_EQ(std::string(e.what()).find("INJECTED"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(tls->Connected());
    imap.SetIOHandler(nullptr);
  }
}

// --- Responses that do not end the command -------------------------------------------------------

// A tagged line whose tag was never sent is not a status line (its first word is not a status
// word), so the response goes on; the client waits for its own tag until ReadTimeout (1 s). The
// tag is compared as a prefix, though: "C10" ends the response to "C1", which then counts as
// done, and the session goes on to CAPABILITY (where this server's silence ends it the same way).
// After the time-out the stream is out of step, so no LOGOUT follows.
TEST_F(HostileTest, ResponseToATagNeverSent) {
  struct Case {
    const char* reply;
    bool loginEnds;
  };
  for (Case c : {Case{"C99 OK done\r\n", false}, Case{"C10 OK done\r\n", true}}) {
    SCOPED_TRACE(c.reply);
    ScriptedServer::Options options;
    options.Script = {{"C1 LOGIN \"u\" \"s3cr3t-pw\"", c.reply, Then::Hang}};
    ScriptedServer server(options);
    Client client(server, Security::Plain, ca_->CAFile());
    Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(true); });
    EXPECT_EQ(r.type, TypeName<EIdReadTimeout>());
    EXPECT_EQ(r.message, "Read timed out.");
    EXPECT_FALSE(client.io->Connected());
    ASSERT_TRUE(server.WaitForConnections(1));
    const std::vector<std::string> lines = server.ReceivedLines();
    EXPECT_EQ(lines, c.loginEnds ? (std::vector<std::string>{"C1 LOGIN \"u\" \"s3cr3t-pw\"",
                                                             "C2 CAPABILITY"})
                                 : (std::vector<std::string>{"C1 LOGIN \"u\" \"s3cr3t-pw\""}));
  }
}

// 100,000 unsolicited lines ahead of the tagged one: the command completes.
TEST_F(HostileTest, FloodOfUnsolicitedLines) {
  std::string flood;
  for (int i = 0; i < 100000; ++i) flood += "* " + std::to_string(i) + " RECENT\r\n";
  ScriptedServer::Options options;
  options.Script = {{"C1 LOGIN \"u\" \"s3cr3t-pw\"", flood + "C1 OK done\r\n"},
                    {"C2 CAPABILITY", "* CAPABILITY IMAP4rev1\r\nC2 OK done\r\n"}};
  ScriptedServer server(options);
  Client client(server, Security::Plain, ca_->CAFile());
  EXPECT_TRUE(client.imap.OpenSession(true));
  EXPECT_EQ(client.imap.SessionState, ssAuthenticated);
  client.imap.CloseSession(true);
  EXPECT_FALSE(client.io->Connected());
}

// --- The user's password -------------------------------------------------------------------------

TEST_F(HostileTest, PasswordWithLineBreakNeverReachesTheServer) {
  ScriptedServer::Options options;  // the default answers: BAD for anything, BYE for LOGOUT
  ScriptedServer server(options);
  Client client(server, Security::Plain, ca_->CAFile());
  client.imap.Password = u"pw\r\nC2 DELETE INBOX";
  Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(true); });
  EXPECT_EQ(r.type, TypeName<EIdException>());
  EXPECT_EQ(r.message,
            "User name or password contains a line break (CR or LF) and cannot be sent.");
  EXPECT_FALSE(client.io->Connected());
  ASSERT_TRUE(server.WaitForConnections(1));
  for (const std::string& line : server.ReceivedLines()) {
    EXPECT_EQ(line.find("DELETE"), std::string::npos) << line;
    EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
  }
}

TYPED_TEST(HostileBothTest, PasswordInNoErrorText) {
  struct Case {
    const char* name;
    std::string reply;
    Then after;
  };
  const Case cases[] = {
      {"BadEchoingIt", "C1 BAD LOGIN \"u\" \"s3cr3t-pw\" rejected (s3cr3t-pw)\r\n", Then::Continue},
      {"NoEchoingIt", "C1 NO [AUTHENTICATIONFAILED] s3cr3t-pw is wrong\r\n", Then::Continue},
      {"ResetAfterLogin", "", Then::Reset},
      {"TimeOut", "", Then::Hang},
      {"Bye", "* BYE s3cr3t-pw\r\n", Then::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer::Options options = this->Server(TypeParam::Mode);
    options.Script = {{"C1 LOGIN \"u\" \"s3cr3t-pw\"", c.reply, c.after}};
    ScriptedServer server(options);
    Client client = this->ClientFor(server);
    Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(true); });
    EXPECT_NE(r.type, "");
    EXPECT_EQ(r.message.find(kPassword), std::string::npos) << r.message;
    EXPECT_FALSE(client.io->Connected());
  }
}

// The send itself fails: the server resets right after its greeting, before LOGIN is written.
TEST_F(HostileTest, PasswordInNoErrorTextWhenTheSendFails) {
  ScriptedServer server(Server(Security::Plain, [](ScriptedConn& conn) {
    conn.SendLine("* OK ready");
    conn.Reset();
  }));
  Client client(server, Security::Plain, ca_->CAFile());
  client.imap.MilliSecsToWaitToClearBuffer = 200;  // the reset arrives before the send
  Raised r = RaisedAs<Exception>([&] { client.imap.OpenSession(true); });
  EXPECT_NE(r.type, "");
  EXPECT_EQ(r.message.find(kPassword), std::string::npos) << r.message;
  EXPECT_FALSE(client.io->Connected());
}

}  // namespace
