// The streamed fetch over a memory transcript: the same model and attachment bytes as
// FetchMessage followed by saving the attachments, over a table of messages; the files and the
// events of a fetch cut short, refused, or answered for another message first.
#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/mime/IdAttachmentSink.h"
#include "platform/mime/IdCoders.h"
#include "platform/mime/IdMessage.h"
#include "support/ImapTranscript.h"
#include "support/TempFolder.h"

using namespace idimap;
using idtest::TempFolder;

namespace {

// Makes repeatable test bytes from a seed: the same size and seed give the same bytes, so a test
// can build the expected content again instead of storing it.
std::string Binary(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps on overflow by definition, which this step relies on.
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, since the lowest bits of such a generator repeat after
    // short periods.
    bytes[i] = static_cast<char>(seed >> 16);
  }
  return bytes;
}

// base64 in lines of 76 characters, as mailers write it.
std::string Base64Lines(const std::string& bytes) {
  // 1000 bytes, for example, encode to 1336 characters: 17 lines of 76 and a last one of 44. Empty
  // input gives no line at all.
  const std::string text = EncodeBase64(bytes);
  std::string lines;
  for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
  return lines;
}

// The headers must already end in CRLF; the CRLF added here is then the blank line that closes the
// header block. An empty body is allowed and leaves just that blank line.
std::string Part(const std::string& headers, const std::string& body) {
  return headers + "\r\n" + body;
}

// Stops before the blank line, so a builder can append more headers and has to close the header
// block itself.
const std::string kTop = "From: a@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n";

// An alternative part nested in a mixed one, with text before the first boundary and after the
// last. The quoted-printable text holds an encoded character, an encoded equals sign and a soft
// line break. The three attachments are 5000 bytes, 70000 bytes and empty; two of them carry a
// path in the file name, of which the expected names keep the last component.
std::string Nested() {
  return kTop + "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\npreamble\r\n--outer\r\n" +
         "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n--inner\r\n" +
         Part(
             "Content-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n",
             "caf=C3=A9 =3D soft=\r\n line\r\n") +
         "--inner\r\n" + Part("Content-Type: text/html\r\n", "<p>hi</p>\r\n") + "--inner--\r\n" +
         "--outer\r\n" +
         Part(
             "Content-Type: application/octet-stream; name=\"../../etc/passwd\"\r\n"
             "Content-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"../../etc/passwd\"\r\n",
             Base64Lines(Binary(5000, 1))) +
         "--outer\r\n" +
         Part(
             "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"dir/sub/report.pdf\"\r\n",
             Base64Lines(Binary(70000, 2))) +
         "--outer\r\n" +
         Part(
             "Content-Type: text/plain\r\n"
             "Content-Disposition: attachment; filename=\"empty.txt\"\r\n",
             "") +
         "--outer--\r\nepilogue\r\n";
}

// Two attachments share one name, and the third has a name with nothing usable in it. The first
// body has the awkward quoted-printable forms: a soft break within a line, a blank before a line
// end, an encoded line feed, and a soft break right before the boundary. The third has no transfer
// encoding.
std::string QuotedPrintableAttachments() {
  return kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
         Part("Content-Type: text/plain\r\n", "see the notes\r\n") + "--b\r\n" +
         Part(
             "Content-Type: text/csv\r\nContent-Transfer-Encoding: quoted-printable\r\n"
             "Content-Disposition: attachment; filename=\".notes\"\r\n",
             "a=3Db,=\r\nc \r\nd=0Ae=\r\n") +
         "--b\r\n" +
         Part(
             "Content-Type: text/csv\r\nContent-Transfer-Encoding: quoted-printable\r\n"
             "Content-Disposition: attachment; filename=\".notes\"\r\n",
             "second\r\n") +
         "--b\r\n" +
         Part(
             "Content-Type: application/octet-stream\r\n"
             "Content-Disposition: attachment; filename=\"/\x01\"\r\n",
             "raw\r\nbytes\r\n") +
         "--b--\r\n";
}

// The message itself is the attachment: there is no multipart and no disposition, and the name
// comes from the Content-Type parameter. After C++ and header unescaping that name is a\b\c.zip,
// so backslashes must count as path separators for it to become c.zip.
std::string SinglePartAttachment() {
  return kTop +
         "Content-Type: application/zip; name=\"a\\\\b\\\\c.zip\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(Binary(1000, 3));
}

// No Content-Type and no attachment: the folder has to stay empty. The blank line inside the body
// must not be taken for the end of the headers.
std::string PlainText() {
  return kTop + "\r\nline one\r\n\r\nline three\r\n";
}

// The order of files matters: the k-th name belongs to the k-th attachment of the message.
struct Case {
  const char* name;
  std::string message;
  std::vector<std::string> files;  // the names the folder holds afterwards
};

// The expected names show the naming rules: paths are cut to the last component, a leading dot
// goes, a repeated name gets " (2)", and the third attachment, left without a name, becomes
// attachment-3.
std::vector<Case> Cases() {
  return {
      {"nested", Nested(), {"passwd", "report.pdf", "empty.txt"}},
      {"quotedPrintable", QuotedPrintableAttachments(), {"notes", "notes (2)", "attachment-3"}},
      {"singlePart", SinglePartAttachment(), {"c.zip"}},
      {"plainText", PlainText(), {}},
  };
}

// The count is in bytes and is what ends the literal, so the bytes may hold CRLF or parentheses.
// "abc" becomes {3}, CRLF, abc.
std::string Literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// One data line with the literal in its middle, then the tagged completion. The tag must be the
// number of the command being answered. UID and flags come before the literal here; other tests
// put the UID after it.
std::string Answer(const std::string& message, int tag) {
  return "* 1 FETCH (UID 7 FLAGS (\\Seen) RFC822 " + Literal(message) + ")\r\nC" +
         std::to_string(tag) + " OK FETCH completed\r\n";
}

// Gives the tests a connected client with a mailbox selected. The state is set by hand, so no
// login or select has to be scripted.
class Stream : public ::testing::Test {
 protected:
  Stream() : script(client) {
    client.Connect();
    client.SessionState = ssSelected;
    // The next command is then C4, the tag from which the tests using this client count.
    client.TagCounter = 3;
  }
  // A command that differs from the script fails the test here, even if the test body passed. The
  // index is safe on success because the message is evaluated only when the expectation fails.
  ~Stream() override { EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0]; }

  // Must stay above script: members are built in order of declaration, and script is built on
  // client.
  TIdIMAP4 client;
  ImapTranscript script;
};

// Flattens a message into strings so that two models can be compared in one step. Attachment bytes
// are left out; the tests compare those through the sink.
std::vector<String> TextOf(const TIdMessage& m) {
  std::vector<String> text{m.Subject, m.ContentType, m.Headers().Text(), m.Body().Text()};
  for (int i = 0; i < m.MessageParts().Count(); ++i) {
    const TIdMessagePart& p = m.MessageParts()[i];
    text.push_back(p.ContentType() + u"|" + p.CharSet + u"|" + p.FileName + u"|" +
                   p.ContentDisposition() + u"|" + p.Headers().Text());
    // The check of the part type is what makes this cast valid.
    if (p.PartType() == mptText) text.push_back(static_cast<const TIdText&>(p).Body().Text());
  }
  return text;
}

// FetchMessage gives the reference and the streamed fetch must agree with it. A case uses two
// commands, so the two rounds over four messages run from C4 to C19 on one connection.
TEST_F(Stream, SameModelAndBytesAsTheFetchThenSaving) {
  int tag = 4;
  for (const size_t chunk : {size_t{0}, size_t{7}}) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      // Both answers are scripted before the first command goes out, each with the tag of its own
      // command.
      script.ChunkSize(chunk)
          .Expect("C" + std::to_string(tag) + " FETCH 1 (RFC822)", Answer(c.message, tag))
          .Expect("C" + std::to_string(tag + 1) + " FETCH 1 (RFC822)", Answer(c.message, tag + 1));
      tag += 2;
      TIdMessage loaded;
      ASSERT_TRUE(client.FetchMessage(1, loaded));
      TIdMessage streamed;
      TempFolder folder;
      TIdAttachmentFolderSink sink(folder.Path());
      ASSERT_TRUE(client.FetchMessageStreamed(1, false, false, streamed, sink));

      EXPECT_EQ(TextOf(streamed), TextOf(loaded));
      // The UID is taken from the data line although the fetch was by sequence number.
      EXPECT_EQ(streamed.UID, u"7");
      EXPECT_EQ(streamed.Flags, loaded.Flags);
      EXPECT_EQ(sink.Saved(), c.files);
      std::map<std::string, std::string> expected;
      // Counts attachments only, so it lags behind i wherever a part is not an attachment.
      int k = 0;
      for (int i = 0; i < loaded.MessageParts().Count(); ++i) {
        TIdMessagePart& p = loaded.MessageParts()[i];
        if (p.PartType() != mptAttachment) continue;
        // Stops before the index below could run past the names when there are more attachments
        // than expected.
        ASSERT_LT(k, static_cast<int>(c.files.size()));
        expected[c.files[k++]] = static_cast<TIdAttachment&>(p).Data();
      }
      // The other direction: fewer attachments than names.
      EXPECT_EQ(k, static_cast<int>(c.files.size()));
      // Comparing the whole folder, not just the expected files, also catches a temporary file
      // left behind.
      EXPECT_EQ(folder.Files(), expected);
    }
  }
}

// Covers the four combinations of UID and peek. The request says BODY.PEEK[], but the server
// labels the data BODY[], so the client has to accept an item name other than the one it sent. The
// number 9 serves as both sequence number and UID, which lets one answer fit all rows.
TEST_F(Stream, CommandLines) {
  struct Row {
    bool byUID;
    bool peek;
    const char* line;
    const char* item;
  } rows[] = {
      {false, false, "C4 FETCH 9 (RFC822)", "RFC822"},
      {false, true, "C5 FETCH 9 (BODY.PEEK[])", "BODY[]"},
      {true, false, "C6 UID FETCH 9 (RFC822)", "RFC822"},
      {true, true, "C7 UID FETCH 9 (BODY.PEEK[])", "BODY[]"},
  };
  int tag = 4;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The tag counts along with the rows, so their order is tied to the tags written in them.
    script.Expect(r.line, "* 9 FETCH (UID 9 " + std::string(r.item) + " " +
                              Literal(SinglePartAttachment()) + ")\r\nC" + std::to_string(tag++) +
                              " OK done\r\n");
    TempFolder folder;
    TIdAttachmentFolderSink sink(folder.Path());
    TIdMessage m;
    EXPECT_TRUE(client.FetchMessageStreamed(9, r.byUID, r.peek, m, sink));
    EXPECT_EQ(sink.Saved(), std::vector<std::string>{"c.zip"});
  }
  EXPECT_TRUE(script.Done());
}

// A connection lost in the middle of the literal, at several places: the error passes on and
// the folder holds nothing, not even a temporary file.
TEST_F(Stream, CutOffMidLiteralLeavesNoFile) {
  const std::string message = Nested();
  // The first cut falls in the top headers, the second inside the base64 of the large attachment.
  // The last falls in the epilogue, when the attachments are already decoded in full, and still
  // nothing may be kept.
  for (const size_t cut : {size_t{10}, message.size() / 2, message.size() - 3}) {
    SCOPED_TRACE(cut);
    // A new client for each cut, because the connection is gone afterwards. Its tags start at C1.
    TIdIMAP4 c;
    ImapTranscript s(c);
    c.Connect();
    c.SessionState = ssSelected;
    // Makes the end of the scripted input count as a closed connection, which is what raises the
    // expected exception.
    s.IO().CloseWhenInputEnds = true;
    // Announces the full size but delivers only the first cut bytes.
    s.Expect("C1 FETCH 1 (RFC822)", "* 1 FETCH (RFC822 {" + std::to_string(message.size()) +
                                        "}\r\n" + message.substr(0, cut));
    TempFolder folder;
    TIdAttachmentFolderSink sink(folder.Path());
    TIdMessage m;
    EXPECT_THROW(c.FetchMessageStreamed(1, false, false, m, sink), EIdConnClosedGracefully);
    // The sink is still alive here, so the files must be gone by the time the exception leaves the
    // fetch, not only when the sink is destroyed.
    EXPECT_TRUE(folder.Files().empty());
    EXPECT_TRUE(sink.Saved().empty());
  }
}

// Whatever keeps the message from being the answer leaves nothing in the folder.
TEST_F(Stream, RefusedOrMissingAnswerKeepsNothing) {
  const std::string message = Nested();
  struct Row {
    const char* name;
    std::string answer;
  } rows[] = {
      {"refused after the literal",
       "* 1 FETCH (RFC822 " + Literal(message) + ")\r\nC4 NO too late\r\n"},
      {"no data line", "C5 NO no such message\r\n"},
      {"NIL", "* 1 FETCH (RFC822 NIL)\r\nC6 OK done\r\n"},
  };
  int tag = 4;
  // The rows share one client, so a failed fetch must also leave the connection ready for the next
  // command. The tags C4 to C6 follow the row order.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    script.Expect("C" + std::to_string(tag++) + " FETCH 1 (RFC822)", r.answer);
    TempFolder folder;
    TIdAttachmentFolderSink sink(folder.Path());
    TIdMessage m;
    // These outcomes are reported by the result, not by an exception as a lost connection is.
    EXPECT_FALSE(client.FetchMessageStreamed(1, false, false, m, sink));
    EXPECT_TRUE(folder.Files().empty());
  }
}

// By UID, a data line whose UID comes only in its trailer is decoded before it is known whose
// message it is: another message's attachments are not kept, the answer's are.
TEST_F(Stream, AnotherMessagesLiteralIsNotKept) {
  const std::string other = SinglePartAttachment();
  const std::string mine = QuotedPrintableAttachments();
  script.Expect("C4 UID FETCH 20 (RFC822)", "* 1 FETCH (RFC822 " + Literal(other) +
                                                " UID 19)\r\n* 2 FETCH (RFC822 " + Literal(mine) +
                                                " UID 20)\r\nC4 OK done\r\n");
  TempFolder folder;
  TIdAttachmentFolderSink sink(folder.Path());
  TIdMessage m;
  EXPECT_TRUE(client.FetchMessageStreamed(20, true, false, m, sink));
  EXPECT_EQ(m.UID, u"20");
  // Numbering starts afresh for the kept message: had the discarded c.zip been counted, the
  // nameless attachment would be the fourth.
  EXPECT_EQ(sink.Saved(), (std::vector<std::string>{"notes", "notes (2)", "attachment-3"}));
  EXPECT_EQ(folder.Files().size(), 3u);
  EXPECT_EQ(folder.Files().count("c.zip"), 0u);
}

TEST_F(Stream, ProgressThroughThePartEvents) {
  const std::string message = Nested();
  // The message is over 100,000 bytes, so with this chunk size the progress event has many
  // occasions to fire.
  script.ChunkSize(1000).Expect("C4 FETCH 1 (RFC822)", Answer(message, 4));
  std::vector<std::string> events;
  int64_t last = 0;
  client.OnWorkBeginForPart = [&](TObject*, TWorkMode, int64_t max) {
    events.push_back("begin " + std::to_string(max));
  };
  client.OnWorkForPart = [&](TObject*, TWorkMode, int64_t count) {
    // Counts are running totals and must grow strictly; an event with zero or an unchanged count
    // fails.
    EXPECT_GT(count, last);
    last = count;
  };
  client.OnWorkEndForPart = [&](TObject*, TWorkMode) {
    // Records the last count seen, so the end event proves that progress reached the full literal
    // size and came before it.
    events.push_back("end " + std::to_string(last));
  };
  // While the literal is read, the client's own work event must stay silent.
  int ownEvents = 0;
  client.OnWorkBegin = [&](TObject*, TWorkMode, int64_t) { ++ownEvents; };
  TempFolder folder;
  TIdAttachmentFolderSink sink(folder.Path());
  TIdMessage m;
  EXPECT_TRUE(client.FetchMessageStreamed(1, false, false, m, sink));
  EXPECT_EQ(events, (std::vector<std::string>{"begin " + std::to_string(message.size()),
                                              "end " + std::to_string(message.size())}));
  EXPECT_EQ(ownEvents, 0);
  // The redirection to the part events has to be undone after the fetch.
  EXPECT_EQ(client.WorkRedirect, nullptr);
}

// The caller's streams get the attachments in order, with their names, and hear the commit.
TEST_F(Stream, CallbackSinkGetsEachAttachment) {
  script.Expect("C4 FETCH 1 (RFC822)", Answer(Nested(), 4));
  std::vector<std::pair<String, std::shared_ptr<TMemoryStream>>> streams;
  std::vector<bool> ends;
  // The sink takes ownership of the stream it is given. This wrapper forwards to a shared buffer,
  // so the test can still read the bytes once the sink has let its stream go.
  struct Shared : TStream {
    explicit Shared(std::shared_ptr<TMemoryStream> s) : s_(std::move(s)) {}
    size_t Read(void* b, size_t n) override { return s_->Read(b, n); }
    void Write(const void* b, size_t n) override { s_->Write(b, n); }
    int64_t Size() const override { return s_->Size(); }
    int64_t Position() const override { return s_->Position(); }
    void SetPosition(int64_t p) override { s_->SetPosition(p); }
    std::shared_ptr<TMemoryStream> s_;
  };
  TIdAttachmentCallbackSink sink(
      [&](const String& name, const TIdHeaderList&) -> std::unique_ptr<TStream> {
        streams.emplace_back(name, std::make_shared<TMemoryStream>());
        // The wrapper gets its own shared pointer, so growth of the vector later does not disturb
        // it.
        return std::make_unique<Shared>(streams.back().second);
      },
      [&](bool kept) { ends.push_back(kept); });
  TIdMessage m;
  EXPECT_TRUE(client.FetchMessageStreamed(1, false, false, m, sink));
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0].first, u"passwd");
  EXPECT_EQ(streams[0].second->Data(), Binary(5000, 1));
  EXPECT_EQ(streams[1].first, u"report.pdf");
  EXPECT_EQ(streams[1].second->Data(), Binary(70000, 2));
  EXPECT_EQ(streams[2].first, u"empty.txt");
  EXPECT_EQ(streams[2].second->Data(), "");
  // One commit for the whole fetch, not one for each of the three attachments.
  EXPECT_EQ(ends, std::vector<bool>{true});
}

// The wrong number is tried in the right state and a valid number in the wrong state, so each
// exception has one possible cause. The last check shows that neither call sent a command.
TEST_F(Stream, StateAndArgumentChecksComeFirst) {
  TempFolder folder;
  TIdAttachmentFolderSink sink(folder.Path());
  TIdMessage m;
  EXPECT_THROW(client.FetchMessageStreamed(0, false, false, m, sink), EIdNumberInvalid);
  client.SessionState = ssAuthenticated;
  EXPECT_THROW(client.FetchMessageStreamed(1, false, false, m, sink), EIdConnectionStateError);
  EXPECT_TRUE(script.Sent().empty());
}

}  // namespace
