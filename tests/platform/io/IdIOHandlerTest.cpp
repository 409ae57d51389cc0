/*
 * Drives the buffered line and byte reader, and its writing side, over an in-memory transport, so
 * each test decides exactly which bytes arrive and in what chunks. A test queues input first, then
 * reads; the reader pulls chunks into its buffer as a call needs them. Once the queue is empty, a
 * further read raises the closed-gracefully error, or a read timeout when CloseWhenInputEnds is
 * false. Many tests repeat one input under different chunk sizes, because where chunks fall must
 * not change the result. Byte counts reported as work events are checked through a log attached to
 * the handler.
 */
#include "platform/io/IdIOHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WorkLog.h"
#include "platform/io/IdIOHandlerStream.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

using namespace std::string_literals;

// The reader runs over the memory transport, which hands over one input chunk per raw read.
class IOHandlerTest : public testing::Test {
 protected:
  void SetUp() override { io.Open(); }

  // Queues bytes in chunks of the given size (0: all in one chunk).
  void Feed(std::string_view bytes, size_t chunk = 0) {
    // Empty input leaves the chunk at 0, but then the loop below never runs, so it cannot spin.
    // Ten bytes with chunk 4 are queued as 4, 4 and 2.
    if (chunk == 0) chunk = bytes.size();
    for (size_t i = 0; i < bytes.size(); i += chunk) io.AddInput(bytes.substr(i, chunk));
  }

  TIdIOHandlerStream io;
};

TEST_F(IOHandlerTest, LinesEndAtLfAndLoseOnlyTheCrBeforeIt) {
  // The s suffix keeps the length, so the text does not stop at the embedded NUL as a plain
  // literal would.
  Feed("plain\r\nbare lf\nbare\rcr\r\n\r\r\n\r\nnul\0inside\r\nlast\n"s);
  // Only one CR goes with the LF: "\r\r\n" yields "\r" and the "\r\n" after it yields an empty
  // line. The NUL line needs its length, 3 + 1 + 6 = 10, for the same reason as the input.
  const std::vector<String> expected = {
      u"plain", u"bare lf", u"bare\rcr", u"\r", u"", String(u"nul\0inside", 10), u"last"};
  for (const auto& line : expected) EXPECT_EQ(io.ReadLine(), line);
  EXPECT_EQ(io.InputBufferSize(), 0u);
}

TEST_F(IOHandlerTest, LinesAreNotTrimmed) {
  Feed(" \t padded \t \r\n");
  EXPECT_EQ(io.ReadLine(), u" \t padded \t ");
}

TEST_F(IOHandlerTest, FinalPartialLineIsNotALine) {
  Feed("whole\r\npartial");
  EXPECT_EQ(io.ReadLine(), u"whole");
  // "partial" is in when the input ends, yet the read raises instead of returning it as a line.
  EXPECT_EQ(RaisedMessage<EIdConnClosedGracefully>([&] { io.ReadLine(); }),
            "Connection Closed Gracefully.");
  EXPECT_TRUE(io.ClosedByPeer());
  // The end stays: the next read raises again without asking the transport.
  io.AddInput("late\r\n");
  EXPECT_THROW(io.ReadLine(), EIdConnClosedGracefully);
}

TEST_F(IOHandlerTest, WriteAfterThePeerClosedRaisesAndSendsNothing) {
  // This read meets the end of input and so puts the handler in the closed state that the write
  // below depends on.
  EXPECT_THROW(io.ReadLine(), EIdConnClosedGracefully);
  EXPECT_EQ(RaisedMessage<EIdConnClosedGracefully>([&] { io.WriteLine(u"C2 LOGOUT"); }),
            "Connection Closed Gracefully.");
  EXPECT_EQ(io.Output(), "");
}

// Received text: well-formed UTF-8 becomes its characters, every byte of anything else above
// 127 one "?".
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u16string text;
};

// An ill-formed sequence costs one mark per byte and never swallows what follows: in C3 C3 A9 the
// first C3 becomes "?" and the remaining pair still decodes to U+00E9. Rows must hold no LF, NUL
// or final CR, since they are also sent as lines and built from plain literals, and none may be
// empty, since a row's size serves as a chunk size.
const DecodeCase kDecodeCases[] = {
    {"ascii", "A\x01\x7Fz", u"A\x01\x7Fz"},
    {"two bytes", "caf\xC3\xA9 \xC2\x80 \xDF\xBF", u"caf\u00E9 \u0080 \u07FF"},
    {"three bytes", "\xE0\xA0\x80 \xE2\x9C\x93 \xEF\xBF\xBF", u"\u0800 \u2713 \uFFFF"},
    {"four bytes", "\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
     u"\U00010000 \U0001F600 \U0010FFFF"},
    {"overlong", "\xC0\xAF \xC1\xBF \xE0\x80\xAF \xE0\x9F\xBF \xF0\x8F\xBF\xBF",
     u"?? ?? ??? ??? ????"},
    {"surrogates", "\xED\xA0\x80 \xED\xBF\xBF \xED\x9F\xBF", u"??? ??? \uD7FF"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", u"????"},
    {"bytes above F4", "\xF5\x80\x80\x80 \xF8 \xFE \xFF", u"???? ? ? ?"},
    {"lone continuation bytes", "\x80 \xBF\xBF", u"? ??"},
    {"cut short inside", "\xE2\x9Cz \xC3\xC3\xA9 \xF0\x9F\x98 x", u"??z ?\u00E9 ??? x"},
    {"cut short at the end", "ab\xF0\x9F\x98", u"ab???"},
    {"mixed", "A\x7F\x80\xC3\xA9\xFFz", u"A\x7F?\u00E9?z"},
};

TEST(DecodeBytesTest, AsciiKeepsWellFormedUtf8AndMarksEveryOtherByte) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeBytes(c.bytes, TIdTextEncoding::Ascii), c.text);
    // Eight-bit text is one code unit per byte, whatever the bytes.
    const String eight = DecodeBytes(c.bytes, TIdTextEncoding::EightBit);
    // This must stop the test on a mismatch, because the loop below indexes the bytes by the
    // decoded size.
    ASSERT_EQ(eight.size(), c.bytes.size());
    for (size_t i = 0; i < eight.size(); ++i) {
      // Without the cast, a byte such as E9 would be negative where char is signed and would not
      // equal the code unit 0x00E9.
      EXPECT_EQ(eight[i], static_cast<unsigned char>(c.bytes[i]));
    }
  }
}

TEST_F(IOHandlerTest, LinesDecodeUtf8) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    // One byte per chunk makes every multi-byte character straddle raw reads, so decoding has to
    // work on the joined line and not on each chunk.
    Feed(c.bytes + "\r\n", 1);
    EXPECT_EQ(io.ReadLine(), c.text);
  }
}

// A literal's bytes arrive in pieces that may cut a character anywhere: the text is the same
// for every cut.
TEST(IOHandlerReadTextTest, EveryCutGivesTheSameText) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    // Both ends are included: cut 0 puts everything in the second part and the last cut puts the
    // whole case in the first.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      for (size_t chunk : {size_t{1}, size_t{2}, c.bytes.size()}) {
        SCOPED_TRACE(testing::Message() << "cut " << cut << " chunk " << chunk);
        TIdIOHandlerStream io;
        io.Open();
        const std::string first = c.bytes.substr(0, cut);
        // The three-byte character behind the case shows where the count stops. It must not leak
        // into the first text, even when the case ends in an unfinished sequence.
        const std::string rest = c.bytes.substr(cut) + "\xE2\x9C\x93";
        for (size_t i = 0; i < first.size(); i += chunk) io.AddInput(first.substr(i, chunk));
        for (size_t i = 0; i < rest.size(); i += chunk) io.AddInput(rest.substr(i, chunk));
        EXPECT_EQ(io.ReadText(static_cast<int64_t>(c.bytes.size())), c.text);
        // The count ends the text: a character begun inside it and ended after it is cut.
        EXPECT_EQ(io.ReadText(2), u"??");
        // The last byte, 93, is a lone continuation byte by now: nothing of the E2 9C taken by the
        // previous call is carried over.
        EXPECT_EQ(io.ReadText(1), u"?");
      }
    }
  }
}

TEST_F(IOHandlerTest, LineLimitCountsBytesNotCharacters) {
  // With the input left open, the long line below has to be refused because of its length, not
  // because the input ended.
  io.CloseWhenInputEnds = false;
  // 8191 two-byte characters and the CR: 16383 bytes before the LF.
  std::string accepted;
  for (int i = 0; i < 8191; ++i) accepted += "\xC3\xBC";
  Feed(accepted + "\r\n");
  // 8191 characters come back: the CR counted towards the limit but is not part of the line.
  EXPECT_EQ(io.ReadLine(), String(8191, u'\u00FC'));
  // One more character: 16385 bytes before the LF, though only 8193 characters.
  Feed(accepted + "\xC3\xBC\r\n");
  // 8192 characters of two bytes and the CR make 16385 bytes, one more than the limit of 16384.
  EXPECT_EQ(RaisedMessage<EIdReadLnMaxLineLengthExceeded>([&] { io.ReadLine(); }),
            "Max line length exceeded.");
}

TEST_F(IOHandlerTest, EightBitLinesMapEachByteToOneCodeUnit) {
  Feed("A\x7F\x80\xC3\xA9\xFFz\r\n");
  // C3 A9 stays two code units here, where the default encoding would join them into one
  // character.
  EXPECT_EQ(io.ReadLine(TIdTextEncoding::EightBit), u"A\x7F\x80\xC3\xA9\xFFz");
}

TEST_F(IOHandlerTest, WritingMapsCodeUnitsOutsideTheEncodingToQuestionMark) {
  const String text = u"A\x7F\x80\u00E9\u00FF\u0100\u20AC\U0001F600z";
  // Seven code units lie above 127: 80, E9, FF, 100, 20AC and the two halves of the emoji.
  io.Write(text);
  // The emoji is two code units, so two marks.
  EXPECT_EQ(io.Output(), "A\x7F" + std::string(7, '?') + "z");
  // Output accumulates over writes, so it is emptied to let the next check see the second write
  // alone.
  io.ClearOutput();
  io.Write(text, TIdTextEncoding::EightBit);
  // Eight-bit output keeps units up to FF as they are, which leaves four marks: one each for 100
  // and 20AC and two for the emoji.
  EXPECT_EQ(io.Output(), "A\x7F\x80\xE9\xFF" + std::string(4, '?') + "z");
}

TEST_F(IOHandlerTest, WriteLineSendsTextAndCrLfInOneWrite) {
  std::vector<std::string> writes;
  // The hook runs once per write to the transport, so a line sent as text and then CR LF would
  // show up as two entries.
  io.OnWrite = [&](const std::string& bytes) { writes.push_back(bytes); };
  io.WriteLine(u"C1 LOGIN user pass");
  io.WriteLine(u"");
  // Raw bytes go out without any encoding: neither the NUL nor FF is turned into a mark. The
  // explicit length keeps the NUL from ending the string.
  io.WriteBytes(std::string("\0\xFF", 2));
  EXPECT_EQ(writes,
            (std::vector<std::string>{"C1 LOGIN user pass\r\n", "\r\n", std::string("\0\xFF", 2)}));
}

// Line length: the bytes before the LF count, a CR among them. With the input never ending
// on its own, a reader that waited for more than it needs would time out instead of deciding.
struct LengthCase {
  std::string name;
  std::string input;
  bool accepted;
  size_t lineSize;  // when accepted
};

// GoogleTest finds this through the argument's namespace and prints the name in its messages,
// where it would otherwise dump the object's raw bytes.
void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes the open handler and Feed from the base fixture; each parameter pairs a length case with a
// chunk size, 0 meaning one single chunk.
class MaxLineLengthTest : public IOHandlerTest,
                          public testing::WithParamInterface<std::tuple<LengthCase, size_t>> {};

TEST_P(MaxLineLengthTest, BoundaryAtTheDefaultLimit) {
  const auto& [c, chunk] = GetParam();
  io.CloseWhenInputEnds = false;
  Feed(c.input, chunk);
  if (c.accepted) {
    EXPECT_EQ(io.ReadLine().size(), c.lineSize);
  } else {
    EXPECT_EQ(RaisedMessage<EIdReadLnMaxLineLengthExceeded>([&] { io.ReadLine(); }),
              "Max line length exceeded.");
  }
}

// The limit is 16384 bytes before the LF. 16383 characters and a CR just fit, while 16384 and a CR
// are one too many. The last two cases have no LF at all: 16385 bytes already rule the line out,
// so the reader must raise without waiting for one.
const LengthCase kLengthCases[] = {
    {"chars16383_crlf", std::string(16383, 'a') + "\r\n", true, 16383},
    {"chars16384_lf", std::string(16384, 'a') + "\n", true, 16384},
    {"chars16384_crlf", std::string(16384, 'a') + "\r\n", false, 0},
    {"chars16385_lf", std::string(16385, 'a') + "\n", false, 0},
    {"chars16385_no_lf_yet", std::string(16385, 'a'), false, 0},
    {"chars16384_cr_no_lf_yet", std::string(16384, 'a') + "\r", false, 0},
};

// Runs each of the 6 cases with 3 chunk sizes, 18 tests in all.
INSTANTIATE_TEST_SUITE_P(Cases, MaxLineLengthTest,
                         testing::Combine(testing::ValuesIn(kLengthCases),
                                          testing::Values(size_t{0}, size_t{1}, size_t{4096})),
                         [](const auto& info) {
                           // Test names must be unique and made of letters, digits and
                           // underscores, hence results such as "chars16383_crlf_chunk4096".
                           return std::get<0>(info.param).name + "_chunk" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(IOHandlerTest, ExactlyTheLimitWithoutLfWaitsForMore) {
  io.CloseWhenInputEnds = false;
  Feed(std::string(16384, 'a'));
  EXPECT_THROW(io.ReadLine(), EIdReadTimeout);  // the LF may still come: no decision yet
  io.AddInput("\n");
  // The timeout left all 16384 bytes in the buffer; the LF completes the line, and as it does not
  // count itself the line is within the limit.
  EXPECT_EQ(io.ReadLine().size(), 16384u);
}

TEST_F(IOHandlerTest, SmallerLimitAndSplitAction) {
  io.MaxLineLength = 4;
  Feed("abcd\r\nabc\r\n");
  // "abcd" has four characters, but with its CR five bytes stand before the LF.
  EXPECT_THROW(io.ReadLine(), EIdReadLnMaxLineLengthExceeded);

  TIdIOHandlerStream split;
  split.Open();
  split.MaxLineLength = 4;
  // With the split action an overlong line is handed out in parts of the limit's size instead of
  // raising: ten characters give 4, 4 and 2.
  split.MaxLineAction = maSplit;
  split.AddInput("abcdefghij\r\n");
  split.AddInput("xyz\r\n");
  EXPECT_EQ(split.ReadLine(), u"abcd");
  EXPECT_EQ(split.ReadLine(), u"efgh");
  EXPECT_EQ(split.ReadLine(), u"ij");
  // The following line starts afresh: "xyz" and its CR are four bytes, which just fit.
  EXPECT_EQ(split.ReadLine(), u"xyz");
}

TEST_F(IOHandlerTest, ReadNonBlankLineSkipsBlankLinesAndTrims) {
  Feed("\r\n   \r\n\t\r\n \t* OK ready \r\n");
  // Lines of only spaces or tabs count as blank too, and the line returned loses its outer blanks,
  // which ReadLine would keep.
  EXPECT_EQ(io.ReadNonBlankLine(), u"* OK ready");
}

TEST_F(IOHandlerTest, ReadNonBlankLineGivesUpAfterMaxAttempts) {
  Feed("\r\n \r\nfound\r\n");
  EXPECT_EQ(RaisedMessage<EIdReadLnWaitMaxAttemptsExceeded>([&] { io.ReadNonBlankLine(2); }),
            "Max line read attempts exceeded.");
  EXPECT_EQ(io.ReadLine(), u"found");  // only the two blank lines were taken

  Feed("\r\n \r\nfound\r\n");
  // The line that is found counts as an attempt as well: two blank lines and "found" need a limit
  // of 3.
  EXPECT_EQ(io.ReadNonBlankLine(3), u"found");
}

TEST_F(IOHandlerTest, ReadTextTakesExactlyCountAndLeavesTheRest) {
  Feed("{5}\r\nhe", 0);
  // Chunks of two bytes spread "hello" over several raw reads, and its last letter shares a chunk
  // with the byte that follows.
  Feed("llo\xE9)\r\n", 2);
  EXPECT_EQ(io.ReadLine(), u"{5}");
  EXPECT_EQ(io.ReadText(5), u"hello");
  // E9 would begin a three-byte character, but the count ends after it, so it is marked, and the
  // ")" stays for the next line.
  EXPECT_EQ(io.ReadText(1), u"?");
  EXPECT_EQ(io.ReadLine(), u")");
  // The input is used up here, so a count of zero must return at once without asking the
  // transport, which would raise.
  EXPECT_EQ(io.ReadText(0), u"");
}

TEST_F(IOHandlerTest, ReadToStreamAppendsExactBytesAndReportsProgress) {
  WorkLog log(io);
  Feed("* 1 FETCH {10}\r\n0123");
  Feed(std::string("45\0\xFF", 4));
  Feed("89 trailer)\r\n");
  EXPECT_EQ(io.ReadLine(), u"* 1 FETCH {10}");
  TMemoryStream stream;
  stream.WriteString("pre:");
  // The line read above left "0123" in the buffer. Those four bytes are delivered first, then the
  // second chunk, then two bytes of the third, and the log shows the running totals 4, 8 and 10.
  io.ReadToStream(stream, 10);
  // The literal is split because "89" would otherwise be read as more hex digits of the escape.
  // The length is 4 for "pre:" plus 10.
  EXPECT_EQ(stream.Data(), std::string("pre:012345\0\xFF"
                                       "89",
                                       14));
  EXPECT_EQ(io.ReadLine(), u" trailer)");
  EXPECT_EQ(log.Events,
            (std::vector<std::string>{"begin r 10", "work r 4", "work r 8", "work r 10", "end r"}));
}

TEST_F(IOHandlerTest, ReadToStreamReportsTheEndAlsoWhenTheInputEnds) {
  WorkLog log(io);
  Feed("abc");
  TMemoryStream stream;
  EXPECT_EQ(RaisedMessage<EIdConnClosedGracefully>([&] { io.ReadToStream(stream, 10); }),
            "Connection Closed Gracefully.");
  EXPECT_EQ(stream.Data(), "abc");
  // The end event must come even though the read raises; a listener that saw the begin would
  // otherwise never learn that the work is over.
  EXPECT_EQ(log.Events, (std::vector<std::string>{"begin r 10", "work r 3", "end r"}));
}

TEST_F(IOHandlerTest, ReadToStreamReportsTheEndAlsoWhenTheTransportFails) {
  WorkLog log(io);
  Feed("abc");
  Feed("def");
  int reads = 0;
  // The hook runs before each raw read. The first passes and delivers "abc"; the second throws, so
  // "def" never reaches the stream.
  io.FailRead = [&] {
    if (++reads == 2) throw EIdSocketError(104, u"Socket Error # 104\r\nConnection reset by peer");
  };
  TMemoryStream stream;
  EXPECT_THROW(io.ReadToStream(stream, 6), EIdSocketError);
  EXPECT_EQ(log.Events, (std::vector<std::string>{"begin r 6", "work r 3", "end r"}));
}

TEST_F(IOHandlerTest, HugeAnnouncedSizeCostsOnlyTheBytesThatCame) {
  // A server announcing 2 GiB and sending ten bytes: the stream holds those ten, was never
  // grown towards the announced size, and the read ends with the transport's end.
  Feed("{2147483647}\r\n0123");
  Feed("456789");
  EXPECT_EQ(io.ReadLine(), u"{2147483647}");
  TMemoryStream stream;
  EXPECT_THROW(io.ReadToStream(stream, 2147483647), EIdConnClosedGracefully);
  EXPECT_EQ(stream.Size(), 10);
  // One MiB is far above ten bytes and far below 2 GiB, so the check leaves room for normal growth
  // but catches a reservation of the announced size.
  EXPECT_LT(stream.Data().capacity(), size_t{1} << 20);

  // Reading as text must stand the same announcement, so it is tried on a fresh handler.
  TIdIOHandlerStream text;
  text.Open();
  text.AddInput("0123456789");
  EXPECT_THROW(text.ReadText(2147483647), EIdConnClosedGracefully);
}

TEST_F(IOHandlerTest, EveryByteTakenIsReportedByEveryKindOfRead) {
  WorkLog log(io);
  const std::string input = "line\r\n\r\n  x \r\n{3}\r\nabcdefg\r\n..\r\n.\r\n";
  Feed(input, 3);
  // The report opened here spans all the calls below. ReadToStream and CaptureLines, which report
  // on their own otherwise, must add to this running count and not restart it.
  io.ReportWorkBegin(wmRead, 0);
  io.ReadLine();
  io.ReadNonBlankLine();
  io.ReadLine();
  io.ReadText(3);
  TMemoryStream stream;
  io.ReadToStream(stream, 2);
  char some[8];
  io.ReadSome(some, sizeof some);
  io.CaptureLines(stream, u".", true);
  io.ReportWorkEnd(wmRead);
  EXPECT_EQ(log.Events.back(), "end r");
  // The total is the full input of 35 bytes, so line ends, the skipped blank line, trimmed spaces
  // and the terminator line are counted as well.
  EXPECT_EQ(log.Events[log.Events.size() - 2], "work r " + std::to_string(input.size()));
}

TEST_F(IOHandlerTest, LineReadsOutsideAReportFireNoEvents) {
  WorkLog log(io);
  Feed("one\r\ntwo\r\n");
  io.ReadLine();
  io.ReadNonBlankLine();
  // Line reads open no report themselves, unlike ReadToStream and CaptureLines, so without an
  // outer one nothing is sent.
  EXPECT_TRUE(log.Events.empty());
}

TEST_F(IOHandlerTest, ReportsGoToTheRedirectTarget) {
  TIdComponent client;
  WorkLog clientLog(client), handlerLog(io);
  // With a redirect set, the begin, work and end events all go to the other component and none to
  // the handler's own listeners.
  io.WorkRedirect = &client;
  Feed("abcdef");
  TMemoryStream stream;
  io.ReadToStream(stream, 6);
  EXPECT_TRUE(handlerLog.Events.empty());
  EXPECT_EQ(clientLog.Events, (std::vector<std::string>{"begin r 6", "work r 6", "end r"}));
}

// Every split point: the same input cut into chunks at every pair of offsets (and one byte per
// chunk) gives the same lines, literal and trailer.
std::vector<std::string> RunExchange(TIdIOHandler& io) {
  std::vector<std::string> got;
  got.push_back(ToUtf8(io.ReadNonBlankLine()));
  got.push_back(ToUtf8(io.ReadLine()));
  TMemoryStream stream;
  // The literal "hello\r\nworld" is 5 + 2 + 5 = 12 bytes, with a line end inside that must not be
  // taken for the end of a line.
  io.ReadToStream(stream, 12);
  got.push_back(stream.Data());
  got.push_back(ToUtf8(io.ReadLine()));
  got.push_back(ToUtf8(io.ReadLine()));
  // These four bytes are "\r\r\n\n", all of them line-end characters, and the empty line read next
  // comes from the CR LF behind them.
  got.push_back(ToUtf8(io.ReadText(4)));
  got.push_back(ToUtf8(io.ReadLine()));
  TMemoryStream captured;
  io.CaptureLines(captured, u".", true);
  got.push_back(captured.Data());
  got.push_back(ToUtf8(io.ReadNonBlankLine()));
  return got;
}

TEST(IOHandlerSplitTest, EverySplitPointGivesTheSameResult) {
  const std::string input =
      "\r\n* OK ready\r\n* 1 FETCH (BODY[] {12}\r\nhello\r\nworld UID 5)\r\n"
      "{4}\r\n\r\r\n\n\r\nbody\r\n..dot\r\n.\r\nC1 OK done\r\n";
  const std::vector<std::string> expected = {
      "* OK ready", "* 1 FETCH (BODY[] {12}", "hello\r\nworld", " UID 5)", "{4}", "\r\r\n\n",
      "",           "body\r\n.dot\r\n",       "C1 OK done"};
  {
    TIdIOHandlerStream io;
    io.Open();
    io.AddInput(input);
    ASSERT_EQ(RunExchange(io), expected);
  }
  {
    TIdIOHandlerStream io;
    io.Open();
    for (char c : input) io.AddInput(std::string(1, c));
    EXPECT_EQ(RunExchange(io), expected);
  }
  for (size_t i = 1; i < input.size(); ++i) {
    // Starting at j = i makes the middle piece empty, which covers the inputs cut only once.
    for (size_t j = i; j < input.size(); ++j) {
      SCOPED_TRACE("split at " + std::to_string(i) + " and " + std::to_string(j));
      TIdIOHandlerStream io;
      io.Open();
      io.AddInput(input.substr(0, i));
      io.AddInput(input.substr(i, j - i));
      io.AddInput(input.substr(j));
      // Stops at the first failing pair, which the trace names, instead of repeating the failure
      // for every later one.
      ASSERT_EQ(RunExchange(io), expected);
    }
  }
}

TEST_F(IOHandlerTest, CaptureLinesUnstuffsDotsAndStopsAtTheTerminator) {
  WorkLog log(io);
  Feed("Subject: x\r\n..leading dot\r\n.single\r\n...\r\n\xE9t\xE9\r\n.\r\nafter\r\n");
  TMemoryStream stream;
  io.CaptureLines(stream, u".", true);
  // A line starting with two dots loses one, so "..." becomes "..", while ".single" starts with
  // just one and stays whole. The terminator itself is not stored.
  EXPECT_EQ(stream.Data(), "Subject: x\r\n.leading dot\r\n.single\r\n..\r\n?t?\r\n");
  EXPECT_EQ(io.ReadLine(), u"after");
  // The size of a capture is not known in advance, so it is announced as 0.
  EXPECT_EQ(log.Events.front(), "begin r 0");
  EXPECT_EQ(log.Events.back(), "end r");
}

TEST_F(IOHandlerTest, CaptureLinesEightBitWithoutUnstuffingKeepsBytes) {
  Feed("..x\r\n\xE9\x80\r\n)\r\n");
  TMemoryStream stream;
  io.CaptureLines(stream, u")", false, TIdTextEncoding::EightBit);
  // With unstuffing off "..x" keeps both dots, and E9 and 80 pass through the eight-bit encoding
  // unchanged.
  EXPECT_EQ(stream.Data(), "..x\r\n\xE9\x80\r\n");
}

TEST_F(IOHandlerTest, CaptureLinesReportsTheEndWhenTheTerminatorNeverComes) {
  WorkLog log(io);
  Feed("one\r\ntwo");
  TMemoryStream stream;
  EXPECT_THROW(io.CaptureLines(stream, u".", true), EIdConnClosedGracefully);
  EXPECT_EQ(stream.Data(), "one\r\n");
  // Only "one\r\n", 5 bytes, counts as work; the unfinished "two" is neither stored nor reported.
  EXPECT_EQ(log.Events, (std::vector<std::string>{"begin r 0", "work r 5", "end r"}));
}

TEST_F(IOHandlerTest, CanReadLooksAtTheTransportOnly) {
  Feed("a\r\nb\r\n");
  EXPECT_TRUE(io.CanRead(0));
  // Asking whether the transport has data does not move any of it into the buffer.
  EXPECT_FALSE(io.InputBufferHasLine());
  EXPECT_EQ(io.ReadLine(), u"a");
  // "b" is buffered, but nothing more is on the wire.
  EXPECT_TRUE(io.InputBufferHasLine());
  EXPECT_FALSE(io.CanRead(0));
  EXPECT_EQ(io.ReadLine(), u"b");
  EXPECT_FALSE(io.InputBufferHasLine());
}

TEST_F(IOHandlerTest, ReadFromSourceTakesOneReadIntoTheBuffer) {
  EXPECT_FALSE(io.ReadFromSource(0));  // nothing waiting
  Feed("par");
  Feed("tial\r\n");
  EXPECT_TRUE(io.ReadFromSource(0));
  // Only the first chunk, "par", is taken, although the second is waiting too.
  EXPECT_EQ(io.InputBufferSize(), 3u);
  EXPECT_FALSE(io.InputBufferHasLine());
  EXPECT_TRUE(io.ReadFromSource(0));
  EXPECT_TRUE(io.InputBufferHasLine());
  io.DiscardInputBuffer();
  EXPECT_EQ(io.InputBufferSize(), 0u);
  // The two reads used up the input but did not run into its end, so the peer does not count as
  // closed.
  EXPECT_FALSE(io.ClosedByPeer());
}

TEST_F(IOHandlerTest, ReadSomeGivesWhatIsBufferedFirst) {
  Feed("line\r\nrest");
  Feed("more");
  EXPECT_EQ(io.ReadLine(), u"line");
  char buffer[16];
  EXPECT_EQ(io.ReadSome(buffer, 2), 2u);
  EXPECT_EQ(std::string(buffer, 2), "re");
  // Sixteen bytes are asked for but two come: a read served from the buffer is not topped up from
  // the transport, even with "more" waiting there.
  EXPECT_EQ(io.ReadSome(buffer, sizeof buffer), 2u);
  EXPECT_EQ(std::string(buffer, 2), "st");
  EXPECT_EQ(io.ReadSome(buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::string(buffer, 4), "more");
  EXPECT_THROW(io.ReadSome(buffer, sizeof buffer), EIdConnClosedGracefully);
}

// Records the wait each raw read is given, then reads for real.
class TimeoutProbe : public TIdIOHandlerStream {
 public:
  std::vector<int> Waits;

 protected:
  // Sits between the reader and the memory transport, so it sees the wait the reader worked out
  // from ReadTimeout and not the setting itself.
  size_t RawRecv(char* buffer, size_t size, int timeoutMs) override {
    Waits.push_back(timeoutMs);
    return TIdIOHandlerStream::RawRecv(buffer, size, timeoutMs);
  }
};

TEST(IOHandlerTimeoutTest, ZeroAndMinusOneMeanNoLimit) {
  // Pairs of the setting and the wait expected in the raw read: 0 is passed on as -1, and positive
  // values go through unchanged.
  for (auto [setting, wait] : {std::pair{-1, -1}, {0, -1}, {1, 1}, {1500, 1500}}) {
    SCOPED_TRACE(setting);
    TimeoutProbe io;
    io.Open();
    io.ReadTimeout = setting;
    io.AddInput("x\r\n");
    io.ReadLine();
    // Stops here if no raw read took place, since front() on an empty vector is undefined.
    ASSERT_FALSE(io.Waits.empty());
    EXPECT_EQ(io.Waits.front(), wait);
  }
}

TEST_F(IOHandlerTest, TimeoutKeepsWhatWasBuffered) {
  io.CloseWhenInputEnds = false;
  io.ReadTimeout = 100;
  Feed("* OK par");
  EXPECT_EQ(RaisedMessage<EIdReadTimeout>([&] { io.ReadLine(); }), "Read timed out.");
  // A timeout is not an end: the connection stays usable, and the rest of the line joins the kept
  // "* OK par".
  EXPECT_FALSE(io.ClosedByPeer());
  Feed("tial\r\n");
  EXPECT_EQ(io.ReadLine(), u"* OK partial");
}

TEST_F(IOHandlerTest, StartTLSDropsWhatArrivedInTheClear) {
  io.TLSCapable = true;
  // Both lines come in one chunk, so the second already sits in the buffer when StartTLS is
  // called. Kept, it would later pass for a reply received under TLS.
  Feed("C1 OK Begin TLS\r\n* injected in the clear\r\n");
  EXPECT_EQ(io.ReadLine(), u"C1 OK Begin TLS");
  io.StartTLS();
  EXPECT_TRUE(io.TLSActive());
  EXPECT_EQ(io.InputBufferSize(), 0u);
  Feed("C2 OK protected\r\n");
  EXPECT_EQ(io.ReadLine(), u"C2 OK protected");
}

TEST_F(IOHandlerTest, StartTLSWithoutTLSRaises) {
  // TLSCapable is left at its default here, and the handler must stay in the clear after the
  // error.
  EXPECT_EQ(RaisedMessage<EIdTLSClientTLSNotAvailable>([&] { io.StartTLS(); }),
            "SSL is not available on this server.");
  EXPECT_FALSE(io.TLSActive());
}

}  // namespace

// A line read in pieces: each piece is at most the size asked, says whether the line ended with
// it, and the pieces together are the line; the line limit does not apply, and where the input's
// chunks fall changes nothing.
TEST_F(IOHandlerTest, LinePiecesMakeUpTheLineWhateverItsLength) {
  // Longer than two full pieces of the default limit: 16384 + 16384 + 7232 = 40000.
  const std::string longLine(40000, '7');
  struct Case {
    const char* name;
    std::string input;
    size_t piece;
    std::vector<std::string> pieces;  // each ended piece marked by a trailing '|'
  };
  // When the piece is full exactly at the line end, that piece must already say so: "abcd\r\n" in
  // fours gives "abcd|" and not "abcd" followed by an empty "|".
  const Case cases[] = {
      {"short line in one piece", "* SEARCH 2 5\r\nnext\r\n", 64, {"* SEARCH 2 5|", "next|"}},
      {"cut into pieces", "abcdefghij\r\n", 4, {"abcd", "efgh", "ij|"}},
      {"piece ends right before the CR", "abcd\r\n", 4, {"abcd|"}},
      {"piece ends on the CR", "abcde\r\n", 5, {"abcde|"}},
      {"bare LF", "ab\ncd\n", 8, {"ab|", "cd|"}},
      {"empty line", "\r\nx\r\n", 4, {"|", "x|"}},
      {"past the line limit",
       longLine + "\r\n",
       16384,
       {longLine.substr(0, 16384), longLine.substr(0, 16384), longLine.substr(0, 7232) + "|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(chunk);
      TIdIOHandlerStream reader;
      reader.Open();
      for (size_t i = 0; i < c.input.size(); i += chunk == 0 ? c.input.size() : chunk) {
        reader.AddInput(std::string_view(c.input).substr(i, chunk == 0 ? c.input.size() : chunk));
      }
      std::vector<std::string> got;
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        // Reset for each piece, so a true left from the previous line cannot hide a flag that was
        // not set.
        bool ended = false;
        const std::string piece = ToUtf8(reader.ReadLinePiece(c.piece, ended));
        got.push_back(piece + (ended ? "|" : ""));
      }
      EXPECT_EQ(got, c.pieces);
      EXPECT_EQ(reader.InputBufferSize(), 0u);
    }
  }
}

TEST_F(IOHandlerTest, LinePieceAtTheEndOfInputRaisesClosedGracefully) {
  Feed("abc");
  bool ended = true;
  // "abc" is shorter than the piece asked for and has no line end, so the call raises instead of
  // handing it out as a last piece.
  EXPECT_THROW(io.ReadLinePiece(8, ended), EIdConnClosedGracefully);
}
