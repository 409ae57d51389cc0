// Retrieval on select while a second session on the same mailbox stores flags, against a private
// Dovecot. The client talks TLS through a recording proxy to Dovecot's plain listener; just before
// the proxy passes on the client's FETCH of message i, the second session (a plain socket peer
// straight to Dovecot, independent of the client) changes the flags of message i + 1 and waits
// for its answer. Dovecot then reports that change to the client's session as an untagged
// "* i+1 FETCH (FLAGS (...))" line inside the response to the FETCH of message i, which the
// recording shows (Dovecot 2.3 sends it after the data line, before the tagged OK: it reports
// other sessions' changes when it finishes a command). Every message must still arrive whole, the
// session must stay in step, and whole messages must carry the flags the server reports at the
// end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "platform/mime/IdMessage.h"
#include "platform/tls/IdSSLOpenSSL.h"
#include "support/DovecotFixture.h"
#include "support/PlainImapPeer.h"
#include "support/TlsRecordingProxy.h"

using namespace idimap;

namespace {

using idtest::DovecotFixture;

constexpr int kMessages = 8;

std::string Subject(int n) {
  return "Message " + std::to_string(n) + " of " + std::to_string(kMessages);
}

std::string Body(int n) {
  return "Text of message " + std::to_string(n) + ".";
}

std::string MessageText(int n) {
  return "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: " + Subject(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) + "@example.org>\r\n\r\n" + Body(n) + "\r\n";
}

// The flag set of a FLAGS list as the server words it, without \Recent (which session sees a
// message as recent is the server's choice).
TIdMessageFlagsSet FlagsFromText(const std::string& list) {
  static const std::map<std::string, TIdMessageFlags> names = {
      {"\\Answered", mfAnswered}, {"\\Flagged", mfFlagged}, {"\\Deleted", mfDeleted},
      {"\\Draft", mfDraft},       {"\\Seen", mfSeen},
  };
  TIdMessageFlagsSet set = 0;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(' ', start);
    if (end == std::string::npos) end = list.size();
    const auto it = names.find(list.substr(start, end - start));
    if (it != names.end()) set |= static_cast<TIdMessageFlagsSet>(1 << it->second);
    start = end + 1;
  }
  return set;
}

const std::regex kFlagsLine(R"(^\* (\d+) FETCH \(FLAGS \(([^)]*)\)\)$)");

// The flags the messages are stored with, as Maildir letters. Message 6 is stored seen; the
// second session's change takes that away again before its FETCH.
const char* StoredFlags(int n) {
  switch (n) {
    case 4:
      return "F";
    case 6:
      return "S";
    case 7:
      return "RF";
    default:
      return "";
  }
}

// The change the second session makes to message m just before the client's FETCH of message
// m - 1: each one changes the message's flags (an unchanged message gets no report), some add
// flags, some take away flags it was stored with.
std::string ChangeOf(int m) {
  static const char* const changes[] = {
      "",
      "",
      "+FLAGS.SILENT (\\Flagged)",
      "FLAGS.SILENT (\\Answered)",
      "-FLAGS.SILENT (\\Flagged)",
      "+FLAGS.SILENT (\\Flagged \\Answered)",
      "FLAGS.SILENT (\\Draft)",
      "-FLAGS.SILENT (\\Answered)",
      "+FLAGS.SILENT (\\Deleted)",
  };
  static_assert(std::size(changes) == kMessages + 1);
  return "STORE " + std::to_string(m) + " " + changes[m];
}

class RealConcurrentFlags : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.port = 1993;  // the proxy takes 993
    options.imapPort = 1143;
    options.users = {{"alice", "secret"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->TrustCaForProcess();
    // A mailbox per case, so that cases run in one process do not see each other's changes.
    for (const char* mailbox : {"Headers", "Messages"}) {
      for (int n = 1; n <= kMessages; ++n) {
        server_->AddMessage("alice", MessageText(n), mailbox, StoredFlags(n));
      }
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    proxy_ = std::make_unique<TlsRecordingProxy>(TlsRecordingProxy::Options{
        .certFile = server_->Dir() + "/server.pem",
        .keyFile = server_->Dir() + "/server.key",
        .upstreamPort = server_->ImapPort(),
    });
    proxy_->Start();
    client.SetIOHandler(&tls);
    client.SetHost(u"localhost");
    client.SetPort(993);
    client.SetUseTLS(utUseImplicitTLS);
    client.Username = u"alice";
    client.Password = u"secret";
    ASSERT_TRUE(client.OpenSession(true));
  }
  void TearDown() override {
    if (proxy_) proxy_->SetHook({});
    if (client.Connected()) client.CloseSession(true);
    proxy_.reset();
  }

  // Opens a second session on the mailbox and has it change flags before the client's FETCH
  // lines reach the server.
  void StoreFlagsBeforeEachFetch(const std::string& mailbox) {
    peer_ = std::make_unique<PlainImapPeer>(server_->ImapAddress(), server_->ImapPort());
    peer_->Command("LOGIN alice secret");
    peer_->Command("SELECT " + mailbox);
    proxy_->SetHook([this](const std::string& line) {
      static const std::regex fetch(R"(^(C\d+) FETCH (\d+) \(RFC822(\.HEADER)?\)$)");
      std::smatch m;
      if (std::regex_match(line, m, fetch)) {
        const int i = std::stoi(m[2].str());
        std::lock_guard lock(peerMutex_);
        fetchTags_[i] = m[1].str();
        if (i < kMessages) {
          try {
            peer_->Command(ChangeOf(i + 1));
          } catch (const std::exception& e) {
            peerErrors_ += std::string(e.what()) + "\n";
          }
        }
      }
      return TlsRecordingProxy::Answer{};
    });
  }

  // Stops changing flags; gives the tags of the client's FETCH lines by message number.
  std::map<int, std::string> StopStoring() {
    proxy_->SetHook({});
    std::lock_guard lock(peerMutex_);
    EXPECT_EQ(peerErrors_, "");
    return fetchTags_;
  }

  // The server's lines of the response to the command with the tag: those after the tagged line
  // before it, up to its own tagged line.
  std::vector<std::string> ResponseOf(const std::string& tag) const {
    const std::vector<std::string> lines = proxy_->ServerLines().at(0);
    static const std::regex tagged(R"(^C\d+ .*)");
    size_t start = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      if (lines[k].rfind(tag + " ", 0) == 0) {
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                        lines.begin() + static_cast<std::ptrdiff_t>(k + 1));
      }
      if (std::regex_match(lines[k], tagged)) start = k + 1;
    }
    return {};
  }

  // Each FETCH of message i below the last carried the server's report of the change to
  // message i + 1: the interleaving really happened on the wire.
  void ExpectUpdatesInsideFetchResponses(const std::map<int, std::string>& tags) {
    ASSERT_EQ(tags.size(), static_cast<size_t>(kMessages));
    for (int i = 1; i < kMessages; ++i) {
      SCOPED_TRACE("FETCH " + std::to_string(i) + " (" + tags.at(i) + ")");
      const std::vector<std::string> response = ResponseOf(tags.at(i));
      ASSERT_FALSE(response.empty()) << "no tagged answer recorded";
      bool reported = false;
      std::string dump;
      for (const std::string& line : response) {
        dump += "  " + line + "\n";
        std::smatch m;
        if (std::regex_match(line, m, kFlagsLine) && std::stoi(m[1].str()) == i + 1) {
          reported = true;
        }
      }
      EXPECT_TRUE(reported) << "no untagged FLAGS line for message " << i + 1 << " in:\n" << dump;
    }
  }

  // The session is still in step: a FETCH straight after the retrieval (with no drain before
  // it) answers for its own message, and a SELECT after that works.
  void ExpectInStep(const String& mailbox) {
    TIdMessage last;
    ASSERT_TRUE(client.FetchHeader(kMessages, last));
    EXPECT_EQ(ToUtf8(last.Subject), Subject(kMessages));
    client.RetrieveOnSelect = rsDisabled;
    ASSERT_TRUE(client.OpenMailbox(mailbox));
    EXPECT_EQ(client.Mailbox().TotalMessageCount, kMessages);
  }

  TIdMessage& Msg(int i) { return (*client.Mailbox().Messages)[i].Msg(); }

  static std::unique_ptr<DovecotFixture> server_;
  std::unique_ptr<TlsRecordingProxy> proxy_;
  TIdIMAP4 client;
  TIdSSLIOHandlerSocketOpenSSL tls;
  std::mutex peerMutex_;
  std::unique_ptr<PlainImapPeer> peer_;
  std::map<int, std::string> fetchTags_;
  std::string peerErrors_;
};

std::unique_ptr<DovecotFixture> RealConcurrentFlags::server_;

TEST_F(RealConcurrentFlags, HeadersOnSelectWhileAnotherSessionStoresFlags) {
  StoreFlagsBeforeEachFetch("Headers");
  client.RetrieveOnSelect = rsHeaders;
  const bool opened = client.OpenMailbox(u"Headers");
  const std::map<int, std::string> tags = StopStoring();
  ASSERT_TRUE(opened);

  ASSERT_EQ(client.Mailbox().Messages->Count(), kMessages);
  for (int n = 1; n <= kMessages; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ToUtf8(Msg(n - 1).Subject), Subject(n));
    EXPECT_EQ(ToUtf8(Msg(n - 1).MsgId), "<m" + std::to_string(n) + "@example.org>");
    EXPECT_TRUE(Msg(n - 1).Body().Empty());
  }
  ExpectUpdatesInsideFetchResponses(tags);
  ExpectInStep(u"Headers");
}

TEST_F(RealConcurrentFlags, MessagesOnSelectWhileAnotherSessionStoresFlags) {
  StoreFlagsBeforeEachFetch("Messages");
  client.RetrieveOnSelect = rsMessages;
  const bool opened = client.OpenMailbox(u"Messages");
  const std::map<int, std::string> tags = StopStoring();
  ASSERT_TRUE(opened);

  ASSERT_EQ(client.Mailbox().Messages->Count(), kMessages);
  for (int n = 1; n <= kMessages; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ToUtf8(Msg(n - 1).Subject), Subject(n));
    EXPECT_EQ(Msg(n - 1).Body().Items(), (std::vector<String>{FromUtf8(Body(n))}));
  }
  ExpectUpdatesInsideFetchResponses(tags);

  // The flags the server holds at the end, as the second session sees them: every message seen
  // by the retrieval, with the second session's changes on top. No message is seen before its
  // FETCH, so the server reports the flags of each in its answer (with the \Seen it sets).
  std::map<int, TIdMessageFlagsSet> final;
  for (const std::string& line : peer_->Command("FETCH 1:* (FLAGS)")) {
    std::smatch m;
    if (std::regex_match(line, m, kFlagsLine)) {
      final[std::stoi(m[1].str())] = FlagsFromText(m[2].str());
    }
  }
  ASSERT_EQ(final.size(), static_cast<size_t>(kMessages));
  const TIdMessageFlagsSet recent = 1 << mfRecent;
  for (int n = 1; n <= kMessages; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(final[n] & (1 << mfSeen), 1 << mfSeen);
    EXPECT_EQ(Msg(n - 1).Flags & ~recent, final[n]);
  }
  ExpectInStep(u"Messages");
}

}  // namespace
