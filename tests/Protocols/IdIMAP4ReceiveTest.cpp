// The client's own header and body steps, reading a message from the connection.
#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>

#include "platform/mime/IdMessageDecoder.h"
#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

// Each line gets its own CRLF, the last one included, so Crlf({"A: 1", ""}) gives "A: 1\r\n\r\n":
// a header line and the empty line that closes it.
std::string Crlf(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) text.append(line).append("\r\n");
  return text;
}

// A connected client whose transport delivers the given input.
class Receive : public ::testing::Test {
 protected:
  // The transcript is set up on the client before Connect is called, so the connection reads
  // scripted input from its first byte.
  Receive() : script(client) {
    client.Connect();
    client.OnWorkBegin = [this](TObject*, TWorkMode, int64_t) { ++begins; };
    client.OnWorkEnd = [this](TObject*, TWorkMode) { ++ends; };
  }
  // Queues the bytes in pieces of at most the given size, the last one shorter: 10 bytes with
  // piece 7 become 7 and 3. An empty string queues nothing, and piece must be above zero or the
  // loop would not advance.
  void Input(const std::string& bytes, size_t piece = 4096) {
    for (size_t i = 0; i < bytes.size(); i += piece) script.IO().AddInput(bytes.substr(i, piece));
  }
  // Reads one more line straight from the connection after a step has returned. Getting "rest"
  // proves that the step consumed its terminator and nothing beyond it.
  std::string Next() { return ToUtf8(script.IO().ReadLine()); }

  // Must stay declared before the transcript, whose constructor takes it; members are built in
  // this order and destroyed in reverse.
  TIdIMAP4 client;
  ImapTranscript script;
  TIdMessage msg;
  int begins = 0;
  int ends = 0;
};

// With an empty terminator the header ends at an empty line or a lone dot. With a terminator
// given, both lose that meaning: empty lines are dropped, a dot is kept as a header line, and the
// match is case-sensitive. The step returns the line that ended it.
TEST_F(Receive, HeaderStepTerminators) {
  struct Case {
    const char* name;
    std::string input;
    const char16_t* terminator;
    const char* ended;
    std::vector<std::string> headers;
  } cases[] = {
      {"empty line ends", Crlf({"A: 1", "B: 2", "", "rest"}), u"", "", {"A: 1", "B: 2"}},
      {"dot ends", Crlf({"A: 1", ".", "rest"}), u"", ".", {"A: 1"}},
      {"dot is a header line", Crlf({"A: 1", ".", ")", "rest"}), u")", ")", {"A: 1", "."}},
      {"empty lines skipped",
       Crlf({"A: 1", "", "B: 2", "", ")", "rest"}),
       u")",
       ")",
       {"A: 1", "B: 2"}},
      {"two dots kept", Crlf({"..A: 1", "", "rest"}), u"", "", {"..A: 1"}},
      {"exact case", Crlf({"a: 1", "end", "END", "rest"}), u"END", "END", {"a: 1", "end"}},
  };
  // The cases share one client and one connection, so each must drain its input, "rest" included,
  // or the next case would start on leftovers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdMessage m;
    Input(c.input);
    EXPECT_EQ(ToUtf8(client.ReadMessageHeader(m, c.terminator)), c.ended);
    EXPECT_EQ(Lines(m.Headers()), c.headers);
    EXPECT_EQ(Next(), "rest");
  }
  EXPECT_EQ(begins, 0);  // the step reports no progress itself
}

TEST_F(Receive, HeaderStepAppendsAndDerives) {
  msg.Headers().Add(u"From: a@example.org");
  // Raw UTF-8 is kept; a byte that is not UTF-8 arrives as "?".
  Input(Crlf({"Subject: caf\xc3\xa9 \xe9t\xe9", ""}));
  // The From line was in the list before the step ran, yet its address is derived too: the fields
  // come from the whole list, not just from the lines read now.
  client.ReadMessageHeader(msg, u"");
  EXPECT_EQ(Lines(msg.Headers()),
            (std::vector<std::string>{"From: a@example.org", "Subject: caf\xc3\xa9 ?t?"}));
  EXPECT_EQ(msg.From.Address, u"a@example.org");
  EXPECT_EQ(msg.Subject, u"caf\u00e9 ?t?");
}

// A terminator that starts with "IMAP", in either case, ends the body at the text after that
// prefix, here ")". On the decoding path a line that begins with " FLAGS (" and ends with ")"
// closes it as well. A plain "." has neither effect. Doubled leading dots lose one, so "..two" is
// stored as ".two".
TEST_F(Receive, PlainBodyTerminators) {
  struct Case {
    const char* name;
    const char16_t* terminator;
    bool noDecode;
    std::string input;
    std::vector<std::string> body;
  } cases[] = {
      {"IMAP ends at the terminator",
       u"IMAP)",
       false,
       Crlf({"one", "..two", ")", "rest"}),
       {"one", ".two"}},
      {"IMAP ends at the FLAGS line",
       u"IMAP)",
       false,
       Crlf({"one", " FLAGS (\\Seen))", "rest"}),
       {"one"}},
      {"FLAGS line compared without case",
       u"IMAP)",
       false,
       Crlf({"one", " flags (\\SEEN))", "rest"}),
       {"one"}},
      {"FLAGS line must end with the terminator",
       u"IMAP)",
       false,
       Crlf({" FLAGS (\\Seen) x", ")", "rest"}),
       {" FLAGS (\\Seen) x"}},
      {"lower-case prefix", u"imap)", false, Crlf({"one", " FLAGS (\\Seen))", "rest"}), {"one"}},
      {"the base's dot",
       u".",
       false,
       Crlf({"one", ")", " FLAGS (\\Seen))", ".", "rest"}),
       {"one", ")", " FLAGS (\\Seen))"}},
      {"raw path ends only at the terminator",
       u"IMAP)",
       true,
       Crlf({"one", "..two", " FLAGS (\\Seen))", ")", "rest"}),
       {"one", ".two", " FLAGS (\\Seen))"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdMessage m;
    // Must be set before the body step, which picks the raw or the decoding path by it.
    m.NoDecode = c.noDecode;
    Input(c.input);
    client.ReadMessageBody(m, c.terminator);
    EXPECT_EQ(Lines(m.Body()), c.body);
    EXPECT_EQ(Next(), "rest");
  }
}

// The single byte E9 is é in iso-8859-1, so the expected UTF-8 text holds C3 A9. Header text, by
// contrast, turns such a byte into "?".
TEST_F(Receive, RawPathDecodesWithTheMessageCharset) {
  msg.NoDecode = true;
  msg.CharSet = u"iso-8859-1";
  Input(Crlf({"caf\xe9", ")"}));
  client.ReadMessageBody(msg, u"IMAP)");
  EXPECT_EQ(Lines(msg.Body()), (std::vector<std::string>{"caf\xc3\xa9"}));
  EXPECT_EQ(begins, 1);  // the capture's own report
  EXPECT_EQ(ends, 1);
}

// One part nests a second multipart, a charset parameter is folded onto its own line, and the
// picture has different names in its type and disposition. The inner closing marker is followed by
// the next outer part, and the text after the outer one still belongs to the message.
const std::string kMime = Crlf({
    "preamble",
    "--outer",
    "Content-Type: multipart/alternative; boundary=inner",
    "",
    "--inner",
    "Content-Type: text/plain;",
    " charset=iso-8859-1",
    "Content-Transfer-Encoding: 8bit",
    "X-Note: kept",
    "",
    "caf\xe9 cr\xe8me",
    "--inner",
    "Content-Type: text/html; charset=koi8-r",
    "Content-Transfer-Encoding: quoted-printable",
    "",
    "<b>=F0=D2=C9</b>",
    "--inner--",
    "--outer",
    "Content-Type: image/png; name=\"type.png\"",
    "Content-Disposition: attachment; filename=\"../../etc/disp.png\"",
    "Content-Transfer-Encoding: base64",
    "Content-Description: a picture",
    "X-Note: also kept",
    "",
    "iVBORw0KGgo=",
    "--outer--",
    "epilogue",
    ")",
    "rest",
});

TEST_F(Receive, MimeMessageGivesTextPartsAndAttachment) {
  // The boundary "outer" comes from the message's own header, so the header has to be processed
  // before the body step runs.
  msg.SetRawHeaders(u"Content-Type: multipart/mixed; boundary=outer");
  msg.ProcessHeaders();
  // Pieces of 7 bytes cut lines and boundary markers in two; the first piece is just "preambl".
  Input(kMime, 7);
  client.ReadMessageBody(msg, u"IMAP)");
  EXPECT_EQ(Next(), "rest");
  // Text outside the parts goes to the message body. The multipart/alternative container adds no
  // part of its own, which leaves two texts and one attachment.
  EXPECT_EQ(Lines(msg.Body()), (std::vector<std::string>{"preamble", "epilogue"}));
  ASSERT_EQ(msg.MessageParts().Count(), 3);

  // A cast to a reference throws if the part is of another kind, so it also checks that a text
  // part was created.
  auto& plain = dynamic_cast<TIdText&>(msg.MessageParts()[0]);
  EXPECT_EQ(plain.ContentType(), u"text/plain");
  EXPECT_EQ(plain.CharSet, u"iso-8859-1");
  EXPECT_EQ(Lines(plain.Body()), (std::vector<std::string>{"caf\xc3\xa9 cr\xc3\xa8me"}));
  // Headers without a field of their own are kept here as name=value, so "X-Note: kept" becomes
  // "X-Note=kept".
  EXPECT_EQ(plain.ExtraHeaders().NameValueSeparator, u"=");
  EXPECT_EQ(Lines(plain.ExtraHeaders().Lines()), (std::vector<std::string>{"X-Note=kept"}));

  auto& html = dynamic_cast<TIdText&>(msg.MessageParts()[1]);
  EXPECT_EQ(html.CharSet, u"koi8-r");
  // Two decodings in order: quoted-printable gives the bytes F0 D2 C9, then koi8-r turns them into
  // three Cyrillic letters, two UTF-8 bytes each.
  EXPECT_EQ(Lines(html.Body()), (std::vector<std::string>{"<b>\xd0\x9f\xd1\x80\xd0\xb8</b>"}));

  auto& png = dynamic_cast<TIdAttachmentFile&>(msg.MessageParts()[2]);
  EXPECT_EQ(png.FileName, u"disp.png");  // the decoder's name, not the disposition's path
  EXPECT_EQ(png.Name, u"type.png");
  EXPECT_EQ(png.ContentType(), u"image/png");
  EXPECT_EQ(png.ContentDisposition(), u"attachment");
  EXPECT_EQ(png.ContentDescription(), u"a picture");
  // The base64 line decodes to 8 bytes, none of them zero, so a plain string literal compares all
  // of them.
  EXPECT_EQ(png.Data(), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(Lines(png.ExtraHeaders().Lines()), (std::vector<std::string>{"X-Note=also kept"}));
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
}

// A lone dot among a part's headers ends the whole message, although the terminator is ")". The
// unfinished part is not added, and the ")" line stays on the connection for the caller.
TEST_F(Receive, EndOfMessageInsideAPartReadsNoFurther) {
  msg.SetRawHeaders(u"Content-Type: multipart/mixed; boundary=b");
  msg.ProcessHeaders();
  Input(Crlf({"--b", "Content-Type: text/plain", ".", ")", "rest"}));
  client.ReadMessageBody(msg, u"IMAP)");
  EXPECT_EQ(msg.MessageParts().Count(), 0);
  EXPECT_EQ(Next(), ")");
}

// The empty line ends the header step and "." ends the body step. The part has no headers at all
// and still becomes a text part.
TEST_F(Receive, BaseProcedureRunsBothStepsInOneReport) {
  Input(Crlf({"Subject: s", "Content-Type: multipart/mixed; boundary=b", "", "--b", "", "text",
              "--b--", ".", "rest"}));
  client.ProcessMessage(msg);
  EXPECT_EQ(msg.Subject, u"s");
  ASSERT_EQ(msg.MessageParts().Count(), 1);
  EXPECT_EQ(Lines(dynamic_cast<TIdText&>(msg.MessageParts()[0]).Body()),
            (std::vector<std::string>{"text"}));
  EXPECT_EQ(Next(), "rest");
  EXPECT_EQ(begins, 1);  // the body step's report is nested in the procedure's
  EXPECT_EQ(ends, 1);
}

// A decoder kind that counts its decoders' destruction: a part from "=counted=" to "=end=".
int gDestroyed = 0;
class CountedDecoder : public TIdMessageDecoder {
 public:
  using TIdMessageDecoder::TIdMessageDecoder;
  ~CountedDecoder() override { ++gDestroyed; }
  // Supplies what the reader needs to create the part: its kind, its name=value headers and a file
  // name.
  void ReadPartHeader() override {
    PartType = mcptAttachment;
    Headers().Add(u"Content-Type=application/x-counted");
    FileName = u"counted.bin";
  }
  // Copies lines without their line breaks, so "abc" is stored as exactly three bytes. Returning
  // null names no following decoder, and the reader goes back to collecting plain body lines.
  std::unique_ptr<TIdMessageDecoder> ReadPartBody(TStream& destination, bool&) override {
    for (String line; ReadLn(line) && line != u"=end=";) destination.WriteString(ToUtf8(line));
    return nullptr;
  }
};
class CountedInfo : public TIdMessageDecoderInfo {
 public:
  // Null means that the line does not start a part of this kind; a decoder is created on an exact
  // match alone.
  std::unique_ptr<TIdMessageDecoder> CheckForStart(TIdMessage& m,
                                                   const String& line) const override {
    return line == u"=counted=" ? std::make_unique<CountedDecoder>(m) : nullptr;
  }
};

class ReceiveFailures : public Receive {
 protected:
  // The decoder list outlives the suite, so the name is looked up first to avoid registering it
  // twice when the tests are repeated in one process.
  static void SetUpTestSuite() {
    if (!TIdMessageDecoderList::ByName(u"COUNTED")) {
      TIdMessageDecoderList::RegisterDecoder(u"COUNTED", std::make_unique<CountedInfo>());
    }
  }
  // The counter is global and would otherwise carry over from the test before.
  void SetUp() override { gDestroyed = 0; }
};

TEST_F(ReceiveFailures, DecoderIsFreedOnSuccess) {
  Input(Crlf({"before", "=counted=", "abc", "=end=", "after", ")"}));
  client.ReadMessageBody(msg, u"IMAP)");
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(Lines(msg.Body()), (std::vector<std::string>{"before", "after"}));
  ASSERT_EQ(msg.MessageParts().Count(), 1);
  EXPECT_EQ(dynamic_cast<TIdAttachment&>(msg.MessageParts()[0]).Data(), "abc");
}

// The input stops before "=end=". The half-read part is taken out again, the decoder is destroyed
// and the work report is closed, while body text read earlier stays.
TEST_F(ReceiveFailures, FailingPartIsRemovedAndEverythingReleased) {
  Input(Crlf({"before", "=counted=", "abc"}));
  EXPECT_THROW(client.ReadMessageBody(msg, u"IMAP)"), EIdConnClosedGracefully);
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(msg.MessageParts().Count(), 0);
  EXPECT_EQ(Lines(msg.Body()), (std::vector<std::string>{"before"}));
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(ends, 1);
}

// An exception from the user's handler arrives with its own type and text. The decoder that had
// already started is still destroyed and the end event still fires.
TEST_F(ReceiveFailures, FactoryFailurePassesThrough) {
  msg.OnCreateAttachment = [](TIdMessage&, const TIdHeaderList&, TIdAttachment*&) {
    throw EIdException(u"no room");
  };
  Input(Crlf({"=counted=", "abc", "=end=", ")"}));
  ExpectRaises<EIdException>([&] { client.ReadMessageBody(msg, u"IMAP)"); }, "no room");
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(ends, 1);
}

// Only the part being read when the connection ends is dropped; the finished "first" part remains
// in the message.
TEST_F(ReceiveFailures, FailingTextPartIsRemoved) {
  msg.SetRawHeaders(u"Content-Type: multipart/mixed; boundary=b");
  msg.ProcessHeaders();
  Input(Crlf({"--b", "Content-Type: text/plain", "", "first", "--b", "Content-Type: text/plain", "",
              "cut"}));
  EXPECT_THROW(client.ReadMessageBody(msg, u"IMAP)"), EIdConnClosedGracefully);
  ASSERT_EQ(msg.MessageParts().Count(), 1);
  EXPECT_EQ(Lines(dynamic_cast<TIdText&>(msg.MessageParts()[0]).Body()),
            (std::vector<std::string>{"first"}));
  EXPECT_EQ(ends, 1);
}

}  // namespace
