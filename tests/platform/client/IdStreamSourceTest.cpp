// The message sources: over a byte stream (what a message loaded from memory reads), and over
// a connection (what the clients' body steps and the decoders read).
#include "platform/mime/IdStreamSource.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "NoReply.h"
#include "platform/client/IdTCPStream.h"
#include "platform/io/IdIOHandlerStream.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

// A stream that hands out at most `piece` bytes per read, so a source meets the end of its
// chunk at every offset.
class TrickleStream : public TMemoryStream {
 public:
  explicit TrickleStream(size_t piece) : piece_(piece) {}
  // A short read is no end of stream; only a read of zero bytes is. A source that mixed up the two
  // would stop after the first piece.
  size_t Read(void* buffer, size_t count) override {
    return TMemoryStream::Read(buffer, std::min(count, piece_));
  }

 private:
  size_t piece_;
};

// ReadLn returning false ends the loop. The lines become UTF-8 for comparison, so a byte E9, read
// as U+00E9, shows up as C3 A9.
std::vector<std::string> AllLines(TIdMessageSource& source) {
  std::vector<std::string> lines;
  for (String line; source.ReadLn(line);) lines.push_back(ToUtf8(line));
  return lines;
}

// LF ends a line and a CR directly before it is dropped; any other CR is text. With pieces of one
// byte the two arrive in separate reads, so the source can't settle a CR until it has seen the
// next byte.
TEST(StreamSource, LinesAreTheStreamsOwnAtEverySplit) {
  const std::string big(70000, 'x');  // longer than one chunk of the source
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty stream", "", {}},
      {"CR LF and LF", "a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"last line without LF", "a\r\nlast", {"a", "last"}},
      {"CR without LF kept at the end", "a\r", {"a\r"}},
      {"CR inside a line kept", "a\rb\r\n", {"a\rb"}},
      {"empty lines", "\r\n\r\nx\r\n", {"", "", "x"}},
      {"dots are the message's own", ".\r\n..\r\n.x\r\n", {".", "..", ".x"}},
      {"each byte one code unit", "caf\xe9\r\n", {"caf\xc3\xa9"}},
      {"line longer than a chunk", big + "\r\nend", {big, "end"}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      TrickleStream stream(piece);
      stream.WriteString(c.bytes);
      stream.SetPosition(0);
      TIdStreamSource source(stream);
      EXPECT_EQ(AllLines(source), c.lines);
      // Filled beforehand to show that a failing ReadLn empties the string instead of leaving the
      // old text.
      String line = u"left over";
      EXPECT_FALSE(source.ReadLn(line));  // the end stays the end
      EXPECT_TRUE(line.empty());
    }
  }
}

// To find the line end the source reads ahead into the bytes behind it. ReadBytes must hand those
// out first, or the start of the 100000 would be missing. Position 7 skips the word "skipped".
TEST(StreamSource, BytesFollowTheLinesWithoutLoss) {
  TMemoryStream stream;
  stream.WriteString("skipped" + std::string("head\r\n") + std::string(100000, 'b'));
  stream.SetPosition(7);
  TIdStreamSource source(stream);
  String line;
  ASSERT_TRUE(source.ReadLn(line));
  EXPECT_EQ(line, u"head");
  std::string rest;
  char buffer[4096];
  for (size_t n; (n = source.ReadBytes(buffer, sizeof buffer)) > 0;) rest.append(buffer, n);
  EXPECT_EQ(rest, std::string(100000, 'b'));
  EXPECT_EQ(source.ReadBytes(buffer, 0), 0u);
}

// --- Over a connection ------------------------------------------------------------------------

class ConnectionSource : public ::testing::Test {
 protected:
  ConnectionSource() : connection(nullptr, [] { return std::make_unique<NoReply>(); }) {
    connection.SetIOHandler(&io);
    io.Open();
  }
  // Declared before the connection that points to it, so it outlives it.
  TIdIOHandlerStream io;
  TIdTCPConnection connection;
};

// The terminator is compared before a stuffed dot is removed. That is why ".." gives the text "."
// under the "." terminator too, and "..." gives "..". The encoding decides what becomes of E9:
// U+00E9 when eight-bit, "?" when ASCII.
TEST_F(ConnectionSource, LinesEndAtTheTerminatorWithStuffedDotsUndone) {
  struct Case {
    const char* name;
    const char16_t* terminator;
    TIdTextEncoding encoding;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"dot ends",
       u".",
       TIdTextEncoding::EightBit,
       "a\r\n..b\r\n...\r\n.\r\nrest\r\n",
       {"a", ".b", ".."}},
      {"own terminator", u")", TIdTextEncoding::EightBit, ".\r\n..\r\n)\r\nrest\r\n", {".", "."}},
      {"eight-bit", u".", TIdTextEncoding::EightBit, "caf\xe9\r\n.\r\nrest\r\n", {"caf\xc3\xa9"}},
      {"ascii", u".", TIdTextEncoding::Ascii, "caf\xe9\r\n.\r\nrest\r\n", {"caf?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One connection serves all cases, which works because each one reads its input up to and
    // including "rest".
    io.AddInput(c.input);
    TIdConnectionLines source(connection, c.terminator, c.encoding);
    EXPECT_EQ(AllLines(source), c.lines);
    EXPECT_EQ(io.ReadLine(), u"rest");  // the terminator is consumed, nothing after it
  }
}

TEST_F(ConnectionSource, StreamReadsBytesThroughTheSameBuffer) {
  io.AddInput("line\r\nbytes.\r\n");
  TIdTCPStream stream(connection);
  String line;
  ASSERT_TRUE(stream.ReadLn(line));
  EXPECT_EQ(line, u"line");
  char buffer[5];
  EXPECT_EQ(stream.ReadBytes(buffer, sizeof buffer), 5u);
  EXPECT_EQ(std::string(buffer, 5), "bytes");
  // Counts the five bytes taken by ReadBytes and not the line read before them.
  EXPECT_EQ(stream.Position(), 5);
  EXPECT_FALSE(stream.ReadLn(line));  // the "." after the bytes ends the message
}

// "cut" has no line end, so the read raises rather than return half a line. Without a handler both
// kinds of read raise too; false or 0 would look like the regular end of a message.
TEST_F(ConnectionSource, TransportFailuresPassOut) {
  io.AddInput("cut");
  TIdTCPStream stream(connection);
  String line;
  EXPECT_EQ(RaisedMessage<EIdConnClosedGracefully>([&] { stream.ReadLn(line); }),
            "Connection Closed Gracefully.");
  connection.SetIOHandler(nullptr);
  EXPECT_EQ(RaisedMessage<EIdNotConnected>([&] { stream.ReadLn(line); }), "Not Connected");
  char byte;
  EXPECT_EQ(RaisedMessage<EIdNotConnected>([&] { stream.ReadBytes(&byte, 1); }), "Not Connected");
}

}  // namespace
