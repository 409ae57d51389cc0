// Retrieval on select against a private Dovecot: what the server holds arrives in Messages, an
// empty message included, and 8-bit text arrives as the server sent it.
#include <gtest/gtest.h>

#include <memory>

#include "Protocols/IdIMAP4.h"
#include "platform/mime/IdAttachmentSink.h"
#include "platform/mime/IdMessage.h"
#include "platform/tls/IdSSLOpenSSL.h"
#include "support/DovecotFixture.h"
#include "support/TempFolder.h"

using namespace idimap;

namespace {

using idtest::DovecotFixture;

// Bytes of every value, so that a base64 round trip that loses or changes one shows.
std::string AllBytes(size_t n) {
  std::string bytes(n, '\0');
  // Since 7 is odd, i * 7 passes through all 256 values in a block of 256 bytes. The term i / 256
  // shifts the next block by one, so byte 0 is 0 and byte 256 is 1, and a lost or swapped block
  // shows.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// Packs three bytes into 24 bits and writes them as four characters of six bits, broken into lines
// of 76 characters, that is 57 bytes.
std::string Base64Lines(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Without the cast to unsigned, a byte of 0x80 or more could be sign-extended where char is
    // signed and would spoil the upper bits.
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    // Missing input bytes become padding: the single byte "A" (0x41) gives the values 16 and 16
    // and then two signs, "QQ==".
    out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? a[v & 63] : '=';
    if ((col += 4) == 76) {
      out += "\r\n";
      col = 0;
    }
  }
  // A full last line already has its line break, so none is added. For 70000 bytes, 1228 full
  // lines take 69996 and the other four make a last line of 8 characters.
  return col ? out + "\r\n" : out;
}

// Must stay above kAttached and kHostileNames: these constants are initialized in the order they
// are written, and both encode this one.
const std::string kAttachment = AllBytes(70000);

// The comma inside the quoted name must not split the recipient list, and the line with a leading
// dot must keep its dot.
const std::string kPlain =
    "From: Ann Example <ann@example.org>\r\n"
    "To: alice@example.org, \"Doe, Bob\" <bob@example.org>\r\n"
    "Subject: Plain message\r\n"
    "Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
    "Message-ID: <plain@example.org>\r\n"
    "\r\n"
    "First line.\r\n"
    ".A line with a leading dot.\r\n"
    "Last line.\r\n";

// The two parts reach the same letters by different routes: quoted-printable ISO-8859-1 (E9 for é)
// in the first, raw UTF-8 bytes in the second.
const std::string kMultipart =
    "From: carl@example.org\r\n"
    "To: alice@example.org\r\n"
    "Cc: Dora <dora@example.org>\r\n"
    "Subject: Alternative parts\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt-1\"\r\n"
    "\r\n"
    "--alt-1\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Caf=E9 cr=E8me\r\n"
    "--alt-1\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Caf\xc3\xa9</p>\r\n"
    "--alt-1--\r\n";

// The line break that ends the base64 text also begins the closing boundary, which has to start on
// a line of its own.
const std::string kAttached =
    "From: eve@example.org\r\n"
    "To: alice@example.org\r\n"
    "Subject: With an attachment\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"mix-1\"\r\n"
    "\r\n"
    "--mix-1\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "See the file.\r\n"
    "--mix-1\r\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n" +
    Base64Lines(kAttachment) + "--mix-1--\r\n";

// The sender uses a Q encoded word and the subject a B encoded word, so both header decoders are
// exercised, while the body is raw 8-bit text.
const std::string kNonAscii =
    "From: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen@example.org>\r\n"
    "To: alice@example.org\r\n"
    "Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4g4oKs?=\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "K\xc3\xb6ln \xe2\x82\xac\r\n";

// Raw UTF-8 in the header, without encoded words (RFC 6532).
const std::string kRawUtf8 =
    "From: J\xc3\xbcrgen <juergen@example.org>\r\n"
    "To: alice@example.org\r\n"
    "Subject: Gr\xc3\xb6\xc3\x9f"
    "e \xe2\x9c\x93\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Gr\xc3\xb6\xc3\x9f"
    "e\r\n";

// Attachments whose names try to leave the folder, and an empty one.
const std::string kHostileNames =
    "From: mallory@example.org\r\n"
    "To: alice@example.org\r\n"
    "Subject: Names\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"n-1\"\r\n"
    "\r\n"
    "--n-1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Three files.\r\n"
    "--n-1\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"../../escape.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n" +
    Base64Lines(kAttachment) +
    "--n-1\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=\"/etc/cron.d/job\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "x=3Dy=\r\nz\r\n"
    "--n-1\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=\"empty.txt\"\r\n"
    "\r\n"
    "--n-1--\r\n";

std::string Numbered(int i) {
  return "From: ann@example.org\r\nSubject: Number " + std::to_string(i) + "\r\n\r\nText " +
         std::to_string(i) + ".\r\n";
}

class RealRetrieve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    // The port is left at the fixture's default, and SetUp connects to 993.
    server_ = std::make_unique<DovecotFixture>([] {
      DovecotFixture::Options options;
      options.users = {{"alice", "secret"}};
      return options;
    }());
    server_->Start();
    server_->TrustCaForProcess();
    // The order of storing fixes the message numbers and UIDs: Msg(0) to Msg(3) follow it, and UID
    // 2 is the multipart message. The last argument holds Maildir flag letters, S for seen, F for
    // flagged and R for replied.
    server_->AddMessage("alice", kPlain, "INBOX", "S");
    server_->AddMessage("alice", kMultipart, "INBOX", "F");
    server_->AddMessage("alice", kAttached);
    server_->AddMessage("alice", kNonAscii, "INBOX", "RS");
    // A message of zero bytes between two others.
    server_->AddMessage("alice", Numbered(1), "Gaps");
    server_->AddMessage("alice", "", "Gaps");
    server_->AddMessage("alice", Numbered(3), "Gaps");
    server_->AddMessage("alice", kRawUtf8, "Raw");
    server_->AddMessage("alice", kHostileNames, "Files");
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    client.SetIOHandler(&tls);
    client.SetHost(u"localhost");
    client.SetPort(993);
    client.SetUseTLS(utUseImplicitTLS);
    client.Username = u"alice";
    client.Password = u"secret";
    // A failed assertion in SetUp keeps the test body from running, so tests can count on a
    // session that is logged in.
    ASSERT_TRUE(client.OpenSession(true));
  }
  void TearDown() override {
    // Also reached after a skip, a failed login or a test that lost its connection, when there is
    // no session to close.
    if (client.Connected()) client.CloseSession(true);
  }
  // The index is zero-based, one less than the message number, and refers to the mailbox opened
  // last.
  TIdMessage& Msg(int i) { return (*client.Mailbox().Messages)[i].Msg(); }

  static std::unique_ptr<DovecotFixture> server_;
  TIdIMAP4 client;
  // Declared after client so that it is destroyed first, while the client it is attached to still
  // exists.
  TIdSSLIOHandlerSocketOpenSSL tls;
};

std::unique_ptr<DovecotFixture> RealRetrieve::server_;

// Both retrieval modes are held to this one list, so a header field must come out the same with or
// without the body.
void ExpectHeaderFields(TIdMessage& plain, TIdMessage& multi, TIdMessage& attached,
                        TIdMessage& nonAscii) {
  EXPECT_EQ(plain.Subject, u"Plain message");
  EXPECT_EQ(plain.From.Name, u"Ann Example");
  EXPECT_EQ(plain.From.Address, u"ann@example.org");
  // The display name keeps its quotes when the list is written out, because its comma would
  // otherwise read as a separator.
  EXPECT_EQ(plain.Recipients.Text(), u"alice@example.org, \"Doe, Bob\" <bob@example.org>");
  EXPECT_EQ(plain.MsgId, u"<plain@example.org>");
  EXPECT_TRUE(plain.Date.has_value());
  EXPECT_EQ(multi.Subject, u"Alternative parts");
  EXPECT_EQ(multi.CCList.Text(), u"Dora <dora@example.org>");
  EXPECT_EQ(multi.ContentType, u"multipart/alternative");
  EXPECT_EQ(attached.Subject, u"With an attachment");
  EXPECT_EQ(nonAscii.Subject, u"Gr\u00fc\u00dfe aus K\u00f6ln \u20ac");
  EXPECT_EQ(nonAscii.From.Name, u"J\u00fcrgen M\u00fcller");
}

TEST_F(RealRetrieve, HeadersOnSelect) {
  // Must be set before OpenMailbox, which does the retrieving as part of the select.
  client.RetrieveOnSelect = rsHeaders;
  ASSERT_TRUE(client.OpenMailbox(u"INBOX"));
  ASSERT_EQ(client.Mailbox().Messages->Count(), 4);
  ExpectHeaderFields(Msg(0), Msg(1), Msg(2), Msg(3));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Header mode leaves the rest of the message untouched: no text, no parts, no UID and no
    // flags.
    EXPECT_TRUE(Msg(i).Body().Empty());
    EXPECT_EQ(Msg(i).MessageParts().Count(), 0);
    EXPECT_TRUE(Msg(i).UID.empty());
    EXPECT_EQ(Msg(i).Flags, 0);
  }
}

TEST_F(RealRetrieve, MessagesOnSelect) {
  client.RetrieveOnSelect = rsMessages;
  ASSERT_TRUE(client.OpenMailbox(u"INBOX"));
  ASSERT_EQ(client.Mailbox().Messages->Count(), 4);
  TIdMessage& plain = Msg(0);
  TIdMessage& multi = Msg(1);
  TIdMessage& attached = Msg(2);
  TIdMessage& nonAscii = Msg(3);
  ExpectHeaderFields(plain, multi, attached, nonAscii);

  // An IMAP literal is sent with its length, so there is no dot-stuffing to undo and the leading
  // dot belongs to the text.
  EXPECT_EQ(plain.Body().Items(),
            (std::vector<String>{u"First line.", u".A line with a leading dot.", u"Last line."}));
  ASSERT_EQ(multi.MessageParts().Count(), 2);
  // A cast to a reference throws std::bad_cast when the part has another type, which fails the
  // test.
  auto& text = dynamic_cast<TIdText&>(multi.MessageParts()[0]);
  EXPECT_EQ(text.CharSet, u"iso-8859-1");
  EXPECT_EQ(text.Body().Items(), (std::vector<String>{u"Caf\u00e9 cr\u00e8me"}));
  auto& html = dynamic_cast<TIdText&>(multi.MessageParts()[1]);
  EXPECT_EQ(html.ContentType(), u"text/html");
  EXPECT_EQ(html.Body().Items(), (std::vector<String>{u"<p>Caf\u00e9</p>"}));

  ASSERT_EQ(attached.MessageParts().Count(), 2);
  EXPECT_EQ(dynamic_cast<TIdText&>(attached.MessageParts()[0]).Body().Items(),
            (std::vector<String>{u"See the file."}));
  auto& file = dynamic_cast<TIdAttachment&>(attached.MessageParts()[1]);
  EXPECT_EQ(file.FileName, u"data.bin");
  EXPECT_EQ(file.ContentType(), u"application/octet-stream");
  // Compared inside EXPECT_TRUE so that a mismatch prints the short text instead of two strings of
  // 70000 bytes.
  EXPECT_TRUE(file.Data() == kAttachment) << "attachment bytes differ";

  EXPECT_EQ(nonAscii.Body().Items(), (std::vector<String>{u"K\u00f6ln \u20ac"}));

  // A plain FETCH carries no UID. The flags are those the response carried: the server sends
  // FLAGS only when the RFC822 fetch changed them by setting \Seen, so the messages stored as
  // seen come without. Which session sees a message as \Recent is the server's choice, so that
  // flag is left out of the comparison.
  const int seen = 1 << mfSeen;
  // Messages 0 and 3 were stored as seen, so the fetch changes nothing and no flags come back.
  // Message 1 was flagged and becomes seen, message 2 just becomes seen. The server keeps \Seen
  // for the whole suite, so an earlier test that marks these messages as seen would change the
  // values.
  const int expected[] = {0, seen | (1 << mfFlagged), seen, 0};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Msg(i).UID.empty());
    EXPECT_EQ(Msg(i).Flags & ~(1 << mfRecent), expected[i]);
  }
}

TEST_F(RealRetrieve, UidPeekFetchGivesUidAndFlags) {
  ASSERT_TRUE(client.OpenMailbox(u"INBOX"));
  TIdMessage m;
  ASSERT_TRUE(client.FetchFullMessage(2, true, true, m));  // UID 2: the multipart message
  EXPECT_EQ(m.Subject, u"Alternative parts");
  EXPECT_EQ(m.UID, u"2");
  EXPECT_EQ(m.MessageParts().Count(), 2);
  // A UID that no message has gives false rather than an exception.
  EXPECT_FALSE(client.FetchFullMessage(99, true, true, m));
}

TEST_F(RealRetrieve, EmptyMessageBetweenTwoOthers) {
  for (TIdRetrieveOnSelect mode : {rsMessages, rsHeaders}) {
    SCOPED_TRACE(mode);
    client.RetrieveOnSelect = mode;
    ASSERT_TRUE(client.OpenMailbox(u"Gaps"));
    // The server's count and the number of retrieved messages must agree; if the empty message
    // were dropped, "Number 3" would move to index 1.
    ASSERT_EQ(client.Mailbox().TotalMessageCount, 3);
    ASSERT_EQ(client.Mailbox().Messages->Count(), 3);
    EXPECT_EQ(Msg(0).Subject, u"Number 1");
    EXPECT_TRUE(Msg(1).Headers().Empty());
    EXPECT_TRUE(Msg(1).Subject.empty());
    EXPECT_TRUE(Msg(1).Body().Empty());
    EXPECT_EQ(Msg(2).Subject, u"Number 3");
    if (mode == rsMessages) {
      EXPECT_EQ(Msg(0).Body().Items(), (std::vector<String>{u"Text 1."}));
      EXPECT_EQ(Msg(2).Body().Items(), (std::vector<String>{u"Text 3."}));
      // The empty message is a message like the others: the server marked it seen.
      EXPECT_EQ(Msg(1).Flags & (1 << mfSeen), 1 << mfSeen);
    }
  }
}

TEST_F(RealRetrieve, RawUtf8HeaderArrivesAsSent) {
  for (TIdRetrieveOnSelect mode : {rsHeaders, rsMessages}) {
    SCOPED_TRACE(mode);
    client.RetrieveOnSelect = mode;
    ASSERT_TRUE(client.OpenMailbox(u"Raw"));
    ASSERT_EQ(client.Mailbox().Messages->Count(), 1);
    EXPECT_EQ(Msg(0).Subject, u"Gr\u00f6\u00dfe \u2713");
    EXPECT_EQ(Msg(0).From.Name, u"J\u00fcrgen");
    EXPECT_EQ(Msg(0).Headers()[2], u"Subject: Gr\u00f6\u00dfe \u2713");
  }
  // Relies on rsMessages being the last mode in the loop, since header mode leaves the body empty.
  EXPECT_EQ(Msg(0).Body().Items(), (std::vector<String>{u"Gr\u00f6\u00dfe"}));
}

TEST_F(RealRetrieve, ServerTextInUtf8ArrivesIntact) {
  // The client sends the name in modified UTF-7; the server decodes it and names the mailbox in
  // UTF-8 in its refusal ("Mailbox doesn't exist: NAME (0.001 + 0.000 secs).").
  EXPECT_FALSE(client.OpenMailbox(u"Entw\u00fcrfe \u2713"));
  EXPECT_EQ(client.LastReply().Code(), u"NO");
  ASSERT_FALSE(client.LastReply().ExtraLines().Empty());
  const String text = client.LastReply().ExtraLines()[0];
  // The comparison stops at the opening bracket because the timings after it vary from run to run.
  EXPECT_TRUE(StartsStr(u"Mailbox doesn't exist: Entw\u00fcrfe \u2713 (", text)) << ToUtf8(text);
}

// The streamed fetch against the real server: the same model as the fetch that loads the whole
// message, and in the folder the bytes the loaded attachments hold, under safe names.
TEST_F(RealRetrieve, StreamedFetchKeepsWhatTheLoadedMessageHolds) {
  ASSERT_TRUE(client.OpenMailbox(u"Files"));
  TIdMessage loaded;
  // Loaded with the same arguments as the streamed fetch below, so that UID and flags can be
  // compared directly.
  ASSERT_TRUE(client.FetchFullMessage(1, true, true, loaded));
  idtest::TempFolder folder;
  TIdAttachmentFolderSink sink(folder.Path());
  TIdMessage streamed;
  ASSERT_TRUE(client.FetchMessageStreamed(1, true, true, streamed, sink));
  EXPECT_EQ(streamed.Subject, u"Names");
  EXPECT_EQ(streamed.UID, loaded.UID);
  EXPECT_EQ(streamed.Flags, loaded.Flags);
  ASSERT_EQ(streamed.MessageParts().Count(), loaded.MessageParts().Count());
  EXPECT_EQ(dynamic_cast<TIdText&>(streamed.MessageParts()[0]).Body().Items(),
            (std::vector<String>{u"Three files."}));
  std::map<std::string, std::string> expected;
  // Part 0 is the text, so part i belongs to names[i - 1]. Just the last component of a name is
  // kept: "../../escape.bin" is stored as "escape.bin" and "/etc/cron.d/job" as "job".
  const char* names[] = {"escape.bin", "job", "empty.txt"};
  for (int i = 1; i < loaded.MessageParts().Count(); ++i) {
    auto& part = dynamic_cast<TIdAttachment&>(loaded.MessageParts()[i]);
    EXPECT_EQ(streamed.MessageParts()[i].FileName, part.FileName);
    expected[names[i - 1]] = part.Data();
  }
  EXPECT_EQ(sink.Saved(), (std::vector<std::string>{"escape.bin", "job", "empty.txt"}));
  // Comparing the whole map also shows that the empty attachment got its file and that nothing
  // unexpected lies in the folder.
  EXPECT_EQ(folder.Files(), expected);
  EXPECT_TRUE(folder.Files()["escape.bin"] == kAttachment) << "attachment bytes differ";
  // In the quoted-printable source "=3D" stands for an equals sign and the "=" at the line's end
  // joins the two lines, hence "x=yz".
  EXPECT_EQ(folder.Files()["job"], "x=yz");
}

}  // namespace
