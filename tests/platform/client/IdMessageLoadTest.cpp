// Reading whole messages: LoadFromStream, and the message client's own header and body steps
// over a memory transport.
#include "platform/mime/IdMessage.h"

#include <gtest/gtest.h>

#include "NoReply.h"
#include "platform/client/IdMessageClient.h"
#include "platform/io/IdIOHandlerStream.h"
#include "platform/mime/IdCoders.h"
#include "platform/mime/IdMessageDecoder.h"
#include "platform/rtl/IdSegmentedStream.h"

using namespace idimap;

namespace {

// Ends each line with CRLF, the last one too, so an empty entry gives the blank line between
// header and body.
std::string Crlf(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) text.append(line).append("\r\n");
  return text;
}

// Loads msg from a stream that is gone when this returns, so later checks on msg rely on what the
// message holds itself. Writing leaves the position at the end, hence the step back to 0 before
// loading.
TIdMessage& Load(TIdMessage& msg, const std::string& bytes, bool headersOnly = false) {
  TMemoryStream stream;
  stream.WriteString(bytes);
  stream.SetPosition(0);
  msg.LoadFromStream(stream, headersOnly);
  return msg;
}

std::vector<String> Lines(const TStringList& list) {
  return list.Items();
}

// A base64 body of the bytes, in lines of 76 characters.
std::string Base64Lines(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::string line;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits, read out as four groups of six; missing bytes count as zero and
    // their places become '='. The bytes 00 01 02 FF give "AAEC" and then "/w==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    line += a[(v >> 18) & 63];
    line += a[(v >> 12) & 63];
    line += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    line += i + 2 < bytes.size() ? a[v & 63] : '=';
    // The line grows by four characters at a time, so it reaches exactly 76 after 57 bytes and
    // never passes it.
    if (line.size() >= 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out;
}

std::string BinaryBytes(size_t n) {
  std::string bytes(n, '\0');
  // Since 131 is odd, each full run of 256 bytes holds every value once, NUL, CR and LF included.
  // The i / 256 term shifts each run by one (byte 0 is 0, byte 256 is 1), so swapped or repeated
  // blocks show up in a comparison.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  return bytes;
}

TEST(IdMessageLoadTest, PlainMessageKeepsEveryLineExactly) {
  TIdMessage msg;
  Load(msg, Crlf({"Subject: dots", "From: a@example.org", "", ".", "..two", ".one", "", "last"}) +
                "no line break at the end");
  EXPECT_EQ(msg.Subject, u"dots");
  EXPECT_EQ(msg.Headers().Count(), 2);
  // A stream isn't dot-stuffed: the lone "." doesn't end the message and "..two" keeps both dots.
  // The last line counts although no line break follows it.
  EXPECT_EQ(Lines(msg.Body()), (std::vector<String>{u".", u"..two", u".one", u"", u"last",
                                                    u"no line break at the end"}));
  EXPECT_EQ(msg.MessageParts().Count(), 0);
}

TEST(IdMessageLoadTest, HeaderEdgeCases) {
  // A header may end at the blank line or simply with the stream. The two raw subjects reach the
  // same é by different ways: C3 A9 is valid UTF-8, while a lone E9 is not and is taken as
  // Latin-1.
  struct Case {
    const char* name;
    std::string bytes;
    bool headersOnly;
    std::vector<String> headers;
    std::vector<String> body;
  } cases[] = {
      {"headers only", Crlf({"Subject: s", "", "body"}), true, {u"Subject: s"}, {}},
      {"no body at all", Crlf({"Subject: s"}), false, {u"Subject: s"}, {}},
      {"no line break at all", "Subject: s", false, {u"Subject: s"}, {}},
      {"empty stream", "", false, {}, {}},
      {"header line with dots", Crlf({"..x: y", ".", "", "b"}), false, {u"..x: y", u"."}, {u"b"}},
      {"LF line ends", "Subject: s\nX: y\n\nbody\n", false, {u"Subject: s", u"X: y"}, {u"body"}},
      {"raw UTF-8 header",
       Crlf({"Subject: caf\xc3\xa9", "", "b"}),
       false,
       {u"Subject: caf\u00e9"},
       {u"b"}},
      {"raw Latin-1 header",
       Crlf({"Subject: caf\xe9", "", "b"}),
       false,
       {u"Subject: caf\u00e9"},
       {u"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIdMessage msg;
    Load(msg, c.bytes, c.headersOnly);
    EXPECT_EQ(Lines(msg.Headers()), c.headers);
    EXPECT_EQ(Lines(msg.Body()), c.body);
  }
}

TEST(IdMessageLoadTest, ReadsFromTheStreamPositionAndClearsFirst) {
  TIdMessage msg;
  msg.UID = String(u"9");
  msg.Body().Add(u"an old line");
  TMemoryStream stream;
  stream.WriteString("garbage\r\nSubject: s\r\n\r\nb\r\n");
  // Skips the seven letters of "garbage" and its CRLF, so loading must start at the current
  // position and not rewind.
  stream.SetPosition(9);
  msg.LoadFromStream(stream);
  EXPECT_EQ(msg.Subject, u"s");
  EXPECT_EQ(Lines(msg.Body()), (std::vector<String>{u"b"}));
  // The UID and the old body line were set before loading; neither may survive into the new
  // message.
  EXPECT_TRUE(msg.UID.empty());
}

TEST(IdMessageLoadTest, BodyLinesAreDecodedWithTheMessageCharset) {
  TIdMessage msg;
  // The body holds raw koi8-r bytes with no transfer coding, so the six letters come out right
  // only if the charset in the header is applied to the lines.
  Load(msg, Crlf({"Content-Type: text/plain; charset=koi8-r", "", "\xf0\xd2\xc9\xd7\xc5\xd4"}));
  EXPECT_EQ(msg.CharSet, u"koi8-r");
  EXPECT_EQ(Lines(msg.Body()), (std::vector<String>{u"\u041f\u0440\u0438\u0432\u0435\u0442"}));
}

TEST(IdMessageLoadTest, NoDecodeKeepsTheBodyAsItCame) {
  TIdMessage msg;
  // Must be set before loading. Boundaries and part headers then stay ordinary body lines, no
  // parts are made, and byte E9 becomes the character of the same number.
  msg.NoDecode = true;
  Load(msg, Crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b",
                  "Content-Type: text/plain", "", "caf\xe9", "..x", "--b--"}));
  EXPECT_EQ(Lines(msg.Body()), (std::vector<String>{u"--b", u"Content-Type: text/plain", u"",
                                                    u"caf\u00e9", u"..x", u"--b--"}));
  EXPECT_EQ(msg.MessageParts().Count(), 0);
}

TEST(IdMessageLoadTest, SinglePartBodiesWithATransferCoding) {
  {
    TIdMessage msg;
    // The "=" at the end of the first line is a soft break, so "cr=" and "=E8me" join into one
    // word and three encoded lines give two.
    Load(msg,
         Crlf({"Content-Type: text/plain; charset=iso-8859-1",
               "Content-Transfer-Encoding: quoted-printable", "", "caf=E9 cr=", "=E8me", "end"}));
    EXPECT_EQ(Lines(msg.Body()), (std::vector<String>{u"caf\u00e9 cr\u00e8me", u"end"}));
  }
  {
    TIdMessage msg;
    // Lines are split after decoding: the single base64 line carries a line break of its own and
    // gives two body lines.
    Load(msg, Crlf({"Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64",
                    "", "w6lsw6h2ZQ0KbGluZSAy"}));
    EXPECT_EQ(Lines(msg.Body()), (std::vector<String>{u"\u00e9l\u00e8ve", u"line 2"}));
  }
  {
    const std::string pdf = BinaryBytes(1000);
    TIdMessage msg;
    Load(msg, Crlf({"Content-Type: application/pdf; name=\"r.pdf\"",
                    "Content-Transfer-Encoding: base64", ""}) +
                  Base64Lines(pdf));
    // A single part that isn't text becomes an attachment and leaves the body empty.
    EXPECT_TRUE(msg.Body().Empty());
    ASSERT_EQ(msg.MessageParts().Count(), 1);
    // The cast to a reference throws std::bad_cast for a part of another kind, which fails the
    // test. The count is asserted first so that the index is valid.
    auto& a = dynamic_cast<TIdAttachment&>(msg.MessageParts()[0]);
    EXPECT_EQ(a.FileName, u"r.pdf");
    EXPECT_EQ(a.ContentType(), u"application/pdf");
    EXPECT_EQ(a.Data(), pdf);
  }
}

// Shared by several tests. It nests an inner multipart in an outer one, folds one boundary onto a
// second header line, gives one attachment two different names, and puts text before and after the
// parts, so each of these is covered by one message.
const std::string kMultipart =
    Crlf({"From: a@example.org",
          "Subject: =?utf-8?Q?r=C3=A9sum=C3=A9?=",
          "Content-Type: multipart/mixed; boundary=\"outer\"",
          "",
          "This is a MIME message.",
          "--outer",
          "Content-Type: multipart/alternative;",
          " boundary=inner",
          "",
          "--inner",
          "Content-Type: text/plain; charset=iso-8859-1",
          "Content-Transfer-Encoding: quoted-printable",
          "X-Part: plain",
          "",
          "Caf=E9",
          "..dotted",
          "--inner",
          "Content-Type: text/html; charset=utf-8",
          "",
          "<p>caf\xc3\xa9</p>",
          "--inner--",
          "inner epilogue is dropped",
          "--outer",
          "Content-Type: application/octet-stream; name=\"type-name.bin\"",
          "Content-Disposition: attachment; filename=\"disp-name.bin\"",
          "Content-Transfer-Encoding: base64",
          "Content-ID: <att@x>",
          "",
          "AAEC/w==",
          "--outer",
          "Content-Type: text/plain",
          "Content-Disposition: attachment; filename=notes.txt",
          "",
          "attached text",
          "--outer--",
          "epilogue"});

TEST(IdMessageLoadTest, NestedMultipartGivesTextPartsAndAttachments) {
  TIdMessage msg;
  Load(msg, kMultipart);
  EXPECT_EQ(msg.Subject, u"r\u00e9sum\u00e9");
  // Text around the outer parts goes to the message body, while text after the inner closing
  // boundary is lost.
  EXPECT_EQ(Lines(msg.Body()), (std::vector<String>{u"This is a MIME message.", u"epilogue"}));
  // Two texts and two attachments; the multipart/alternative container isn't counted as a part.
  ASSERT_EQ(msg.MessageParts().Count(), 4);

  auto& plain = dynamic_cast<TIdText&>(msg.MessageParts()[0]);
  EXPECT_EQ(plain.ContentType(), u"text/plain");
  EXPECT_EQ(plain.CharSet, u"iso-8859-1");
  EXPECT_EQ(plain.ContentTransfer(), u"quoted-printable");
  EXPECT_EQ(Lines(plain.Body()), (std::vector<String>{u"Caf\u00e9", u"..dotted"}));
  // Just the header without a property of its own is kept here, and it is stored as name=value.
  EXPECT_EQ(Lines(plain.ExtraHeaders().Lines()), (std::vector<String>{u"X-Part=plain"}));

  auto& html = dynamic_cast<TIdText&>(msg.MessageParts()[1]);
  EXPECT_EQ(html.ContentType(), u"text/html");
  EXPECT_EQ(Lines(html.Body()), (std::vector<String>{u"<p>caf\u00e9</p>"}));

  auto& bin = dynamic_cast<TIdAttachment&>(msg.MessageParts()[2]);
  EXPECT_NE(dynamic_cast<TIdAttachmentFile*>(&bin), nullptr);
  // The filename of Content-Disposition wins over the name of Content-Type, which remains readable
  // in Name.
  EXPECT_EQ(bin.FileName, u"disp-name.bin");
  EXPECT_EQ(bin.Name, u"type-name.bin");
  EXPECT_EQ(bin.ContentID(), u"<att@x>");
  EXPECT_EQ(bin.Data(), std::string("\x00\x01\x02\xff", 4));

  auto& notes = dynamic_cast<TIdAttachment&>(msg.MessageParts()[3]);
  EXPECT_EQ(notes.FileName, u"notes.txt");
  // The line break before a boundary belongs to the boundary, so the data ends without CRLF.
  EXPECT_EQ(notes.Data(), "attached text");
}

TEST(IdMessageLoadTest, FactoryEventChoosesTheAttachmentKind) {
  TIdMessage msg;
  int asked = 0;
  msg.OnCreateAttachment = [&](TIdMessage& m, const TIdHeaderList& headers, TIdAttachment*& a) {
    ++asked;
    EXPECT_EQ(&m, &msg);
    // Setting a chooses the kind for this part. For the other attachment a is left alone, and the
    // message makes its default, a TIdAttachmentFile.
    if (headers.Values(u"Content-ID") == u"<att@x>")
      a = &m.MessageParts().Add<TIdAttachmentMemory>();
  };
  Load(msg, kMultipart);
  // Once per attachment; the two text parts don't ask.
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(msg.MessageParts().Count(), 4);
  auto* memory = dynamic_cast<TIdAttachmentMemory*>(&msg.MessageParts()[2]);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->DataStream().Data(), std::string("\x00\x01\x02\xff", 4));
  EXPECT_NE(dynamic_cast<TIdAttachmentFile*>(&msg.MessageParts()[3]), nullptr);
}

TEST(IdMessageLoadTest, UnclosedMultipartEndsWithTheStream) {
  TIdMessage msg;
  Load(msg, Crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b",
                  "Content-Type: text/plain", "", "cut"}));
  // The part still open when the stream ends is kept with the lines read so far, and no exception
  // is raised.
  ASSERT_EQ(msg.MessageParts().Count(), 1);
  EXPECT_EQ(Lines(dynamic_cast<TIdText&>(msg.MessageParts()[0]).Body()),
            (std::vector<String>{u"cut"}));
}

TEST(IdMessageLoadTest, UuencodedFileInAPlainBody) {
  TIdMessage msg;
  // In "#0V%T" the '#' is 35 - 32 = 3, the number of bytes, and the four characters after it give
  // 16, 54, 5 and 52, whose 24 bits are 43 61 74, "Cat". The "`" line has length zero and ends the
  // data. Everything from begin to end leaves the body.
  Load(msg, Crlf({"Subject: uu", "", "before", "begin 644 cat.txt", "#0V%T", "`", "end", "after"}));
  EXPECT_EQ(Lines(msg.Body()), (std::vector<String>{u"before", u"after"}));
  ASSERT_EQ(msg.MessageParts().Count(), 1);
  auto& a = dynamic_cast<TIdAttachment&>(msg.MessageParts()[0]);
  EXPECT_EQ(a.FileName, u"cat.txt");
  EXPECT_EQ(a.Data(), "Cat");
}

TEST(IdMessageLoadTest, LongLinesAndLargeAttachmentsSurvive) {
  const std::string longLine(100000, 'x');
  const std::string data = BinaryBytes(300000);
  TIdMessage msg;
  Load(msg,
       Crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain", "",
             longLine, "--b", "Content-Type: application/octet-stream",
             "Content-Transfer-Encoding: base64", ""}) +
           Base64Lines(data) + Crlf({"--b--"}));
  ASSERT_EQ(msg.MessageParts().Count(), 2);
  EXPECT_EQ(dynamic_cast<TIdText&>(msg.MessageParts()[0]).Body()[0].size(), longLine.size());
  EXPECT_EQ(dynamic_cast<TIdAttachment&>(msg.MessageParts()[1]).Data(), data);
}

TEST(IdMessageLoadTest, SegmentedStreamReadsBackWhatWasWritten) {
  const std::string data = BinaryBytes(5 * 1024 * 1024 + 17);  // spans blocks of every size
  // One size is a power of two and two are not, so writes end at varied places within the stream's
  // blocks.
  for (size_t piece : {size_t{1000}, size_t{65536}, size_t{777777}}) {
    SCOPED_TRACE(piece);
    TIdSegmentedMemoryStream stream;
    for (size_t i = 0; i < data.size(); i += piece)
      stream.Write(data.data() + i, std::min(piece, data.size() - i));
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(data.size()));
    stream.SetPosition(0);
    std::string back(data.size(), '\0');
    size_t got = 0;
    // Reads ask for three bytes more than the writes used, so the two don't stay in step. The
    // request is capped at the room left in back, which makes it 0 once the buffer is full and so
    // ends the loop.
    for (size_t n;
         (n = stream.Read(back.data() + got, std::min(piece + 3, back.size() - got))) > 0;)
      got += n;
    EXPECT_EQ(got, data.size());
    // Compared as a bool, since EXPECT_EQ would print megabytes on a mismatch.
    EXPECT_TRUE(back == data);
  }
  TIdSegmentedMemoryStream stream;
  stream.WriteString("abcdef");
  stream.SetPosition(2);
  // Writing inside the stream replaces bytes and doesn't insert: "abcdef" becomes "abXYef".
  stream.WriteString("XY");
  stream.SetPosition(100000);  // past the end: the gap reads as zero bytes
  stream.WriteString("!");
  stream.SetPosition(0);
  // Filled with '-' so that a zero found later must have come from Read and not from the buffer's
  // start value.
  std::string back(100001, '-');
  // Asks for five bytes more than exist and gets what is there: 100000 up to the gap's end and the
  // "!".
  EXPECT_EQ(stream.Read(back.data(), back.size() + 5), 100001u);
  EXPECT_EQ(back.substr(0, 6), "abXYef");
  EXPECT_EQ(back[99999], '\0');
  EXPECT_EQ(back[100000], '!');

  TIdSegmentedMemoryStream message;
  message.WriteString(kMultipart);
  message.SetPosition(0);
  TIdMessage msg;
  msg.LoadFromStream(message);
  EXPECT_EQ(msg.MessageParts().Count(), 4);
}

TEST(IdMessageLoadTest, AttachmentNamesNeverCarryAPath) {
  // Each name is cut to what follows its last slash or backslash, then loses control and invisible
  // formatting characters. ".." and "dir/" leave nothing, so callers must cope with an empty name.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"report.pdf", u"report.pdf"},
      {u"../../etc/passwd", u"passwd"},
      {u"C:\\dir\\x.doc", u"x.doc"},
      {u"..", u""},
      {u"dir/", u""},
      {u"a\u0001b\u007f.txt", u"ab.txt"},
      // Printed by inbox-count --save-attachments: nothing a terminal acts on, nothing that shows
      // "exe.txt" for "txt.exe".
      {u"a\u0085b\u009b.txt", u"ab.txt"},
      {u"invoice\u202etxt.exe", u"invoicetxt.exe"},
      {u"\u2066x\u2069\u200e\u061c\u2028.pdf", u"x.pdf"},
  };
  for (const auto& [given, safe] : cases) {
    SCOPED_TRACE(ToUtf8(given));
    EXPECT_EQ(SafeFileName(given), safe);
  }
  TIdMessage msg;
  // Checks that loading itself applies the rule, not just SafeFileName when called directly. The
  // first part has no Content-Type and is an attachment by its disposition; the second has no name
  // and keeps an empty one.
  Load(msg, Crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b",
                  "Content-Disposition: attachment; filename=\"/tmp/../x/evil.sh\"", "", "data",
                  "--b", "Content-Type: application/octet-stream", "", "nameless", "--b--"}));
  ASSERT_EQ(msg.MessageParts().Count(), 2);
  EXPECT_EQ(msg.MessageParts()[0].FileName, u"evil.sh");
  EXPECT_EQ(msg.MessageParts()[1].FileName, u"");
}

// --- The message client's reading steps over a transport ------------------------------------

class MessageClientTest : public ::testing::Test {
 protected:
  // Connects the client to an in-memory transport and counts its work events, so the tests can
  // check that each begin is matched by an end.
  MessageClientTest() : client_(nullptr, [] { return std::make_unique<NoReply>(); }) {
    client_.SetIOHandler(&io_);
    io_.Open();
    client_.OnWorkBegin = [this](TObject*, TWorkMode, int64_t) { ++begins_; };
    client_.OnWorkEnd = [this](TObject*, TWorkMode) { ++ends_; };
  }
  // Delivers the bytes in pieces of the given size.
  void Feed(const std::string& bytes, size_t piece) {
    for (size_t i = 0; i < bytes.size(); i += piece)
      io_.AddInput(std::string_view(bytes).substr(i, piece));
  }

  // Declared before client_, which holds a pointer to it, so it is destroyed after the client.
  TIdIOHandlerStream io_;
  TIdMessageClient client_;
  int begins_ = 0;
  int ends_ = 0;
};

// What a dot-terminated transmission of kMultipart looks like.
std::string DotStuffed(const std::string& message) {
  // Doubles the dot of each line that starts with one ("..dotted" is sent as "...dotted") and adds
  // the closing "." line. The message must end with a line feed, because each step moves to just
  // past the next one.
  std::string out;
  size_t start = 0;
  while (start < message.size()) {
    const size_t lf = message.find('\n', start);
    const std::string line = message.substr(start, lf - start + 1);
    if (line[0] == '.') out += '.';
    out += line;
    start = lf + 1;
  }
  return out + ".\r\n";
}

TEST_F(MessageClientTest, EverySplitOfTheInputGivesTheSameMessage) {
  // A size of 1 splits every CRLF, boundary and base64 group; 100000 delivers the whole message at
  // once.
  for (size_t piece : {1, 2, 3, 7, 64, 100000}) {
    SCOPED_TRACE(piece);
    TIdMessage msg;
    Feed(DotStuffed(kMultipart) + "after\r\n", piece);
    client_.ProcessMessage(msg);
    ASSERT_EQ(msg.MessageParts().Count(), 4);
    EXPECT_EQ(Lines(dynamic_cast<TIdText&>(msg.MessageParts()[0]).Body()),
              (std::vector<String>{u"Caf\u00e9", u"..dotted"}));
    EXPECT_EQ(dynamic_cast<TIdAttachment&>(msg.MessageParts()[2]).Data(),
              std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(Lines(msg.Body()), (std::vector<String>{u"This is a MIME message.", u"epilogue"}));
    // The message ends at its "." line: what follows stays unread.
    EXPECT_EQ(io_.ReadLine(), u"after");
    io_.Close();
    io_.Open();
  }
  // The counters run on through the loop: six piece sizes, each with one begin and one end,
  // although the message has four parts.
  EXPECT_EQ(begins_, 6);
  EXPECT_EQ(ends_, 6);
}

TEST_F(MessageClientTest, HeaderStepStopsAtTheTerminator) {
  // The field terminator is what the caller asks for, and ended is the line that really stopped
  // the reading.
  struct Case {
    const char* name;
    std::string input;
    const char16_t* terminator;
    const char16_t* ended;
    std::vector<String> headers;
  } cases[] = {
      {"empty line", Crlf({"A: 1", "B: 2", "", "body"}), u"", u"", {u"A: 1", u"B: 2"}},
      {"dot ends too", Crlf({"A: 1", ".", "B: 2"}), u"", u".", {u"A: 1"}},
      {"own terminator", Crlf({"A: 1", "", ".", "B: 2", ")"}), u")", u")", {u"A: 1", u"B: 2"}},
      {"dots unstuffed", Crlf({"..A: 1", ""}), u"", u"", {u".A: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io_.Close();
    io_.Open();
    Feed(c.input, 1000);
    TIdMessage msg;
    // With an empty terminator both a blank line and "." stop the step, and the result tells the
    // caller which came. With ")" neither does, and the blank line is passed over without becoming
    // a header.
    EXPECT_EQ(client_.ReadMessageHeader(msg, c.terminator), c.ended);
    if (String(c.terminator) == u")") {
      // "." is a header line like any other here; the stuffing rule still takes one dot.
      EXPECT_EQ(Lines(msg.Headers()), (std::vector<String>{u"A: 1", u".", u"B: 2"}));
    } else {
      EXPECT_EQ(Lines(msg.Headers()), c.headers);
    }
  }
}

TEST_F(MessageClientTest, BodyStepStopsAtItsTerminator) {
  // Only the given terminator ends the body: ")" is text when "." is asked for, and "." is text
  // when ")" is. A doubled leading dot loses one in both cases.
  struct Case {
    const char* name;
    const char16_t* terminator;
    std::string input;
    std::vector<String> body;
  } cases[] = {
      {"the base's dot", u".", Crlf({"a", "..b", ")", ".", "rest"}), {u"a", u".b", u")"}},
      {"own terminator", u")", Crlf({"a", "..b", ".", ")", "rest"}), {u"a", u".b", u"."}},
      {"latin-1 body", u")", Crlf({"caf\xe9", ")", "rest"}), {u"caf\u00e9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io_.Close();
    io_.Open();
    // Three bytes at a time, so lines and their CRLF arrive in separate pieces.
    Feed(c.input, 3);
    TIdMessage msg;
    // Set by hand because no header step runs here to find it; without it nothing would name the
    // encoding of byte E9.
    msg.CharSet = u"iso-8859-1";
    client_.ReadMessageBody(msg, c.terminator);
    EXPECT_EQ(Lines(msg.Body()), c.body);
    // The terminator line has been consumed and nothing beyond it.
    EXPECT_EQ(io_.ReadLine(), u"rest");
  }
  EXPECT_EQ(begins_, 3);
  EXPECT_EQ(ends_, 3);
}

TEST_F(MessageClientTest, HeaderOnlyReadsNoBody) {
  Feed(Crlf({"Subject: s", "", "body", "."}), 1000);
  TIdMessage msg;
  client_.ProcessMessage(msg, true);
  EXPECT_EQ(msg.Subject, u"s");
  EXPECT_TRUE(msg.Body().Empty());
  // The blank line after the header is consumed, but the body is left on the transport for the
  // caller to deal with.
  EXPECT_EQ(io_.ReadLine(), u"body");
}

TEST_F(MessageClientTest, FailureInsideAnAttachmentRemovesItAndClosesTheReport) {
  // Makes running out of input count as the other side closing the connection, which the client
  // meets as an exception.
  io_.CloseWhenInputEnds = true;
  // The input stops after one base64 line, with neither a boundary nor the final ".", so the
  // failure comes while the attachment is being filled.
  Feed(Crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: text/plain", "",
             "t", "--b", "Content-Type: application/octet-stream",
             "Content-Transfer-Encoding: base64", "", "AAEC"}),
       5);
  TIdMessage msg;
  EXPECT_THROW(client_.ProcessMessage(msg), EIdConnClosedGracefully);
  ASSERT_EQ(msg.MessageParts().Count(), 1);  // the text part stays, the broken attachment goes
  EXPECT_EQ(msg.MessageParts()[0].PartType(), mptText);
  EXPECT_EQ(begins_, 1);
  // The end event is sent even though the exception leaves ProcessMessage, so a progress display
  // isn't left open.
  EXPECT_EQ(ends_, 1);
}

TEST_F(MessageClientTest, WithoutAnIOHandlerNothingHappens) {
  client_.SetIOHandler(nullptr);
  TIdMessage msg;
  // Returns quietly without a handler: it neither throws nor reports any work begun.
  client_.ProcessMessage(msg);
  EXPECT_EQ(begins_, 0);
}

}  // namespace
