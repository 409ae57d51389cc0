// Lines longer than the stream source's chunk, in every coding: the source hands them out in
// pieces, and the parts decode to exactly what whole lines give, whatever the pieces' sizes (a
// stream that gives a few bytes per read cuts a line, a CR LF and an escape at every offset).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/mime/IdCharsets.h"
#include "platform/mime/IdCoders.h"
#include "platform/mime/IdMessage.h"
#include "platform/mime/IdMessageReader.h"
#include "platform/mime/IdStreamSource.h"

using namespace idimap;

namespace {

// A stream that hands out at most `piece` bytes per read.
class TrickleStream : public TMemoryStream {
 public:
  // The limit must be at least 1: with 0 each read would ask for nothing.
  explicit TrickleStream(size_t piece) : piece_(piece) {}
  size_t Read(void* buffer, size_t count) override {
    // Only reads are capped; WriteString still stores the whole message at once, so the bytes are
    // the same for any limit and just the cuts differ.
    return TMemoryStream::Read(buffer, std::min(count, piece_));
  }

 private:
  size_t piece_;
};

// The lines of a stream source, each whole: what the decoders read before lines came in pieces.
class WholeLines : public TIdMessageSource {
 public:
  // Only ReadLn and ReadBytes are forwarded; the inner source's own ReadLinePiece is not exposed,
  // which makes a load through this class the reference for one that takes pieces.
  explicit WholeLines(TStream& stream) : source_(stream) {}
  bool ReadLn(String& line) override { return source_.ReadLn(line); }
  size_t ReadBytes(void* buffer, size_t count) override { return source_.ReadBytes(buffer, count); }

 private:
  TIdStreamSource source_;
};

// What a load leaves in the message: the body, then each part's file name and data or text.
std::string Describe(TIdMessage& msg) {
  // Each part is written as a line break, its name in brackets, a line break and its content, so a
  // part a.bin holding ABC gives "[a.bin]\nABC" after the body. The expected strings in the rows
  // below rely on this layout.
  std::string text = ToUtf8(msg.Body().Text());
  for (int i = 0; i < msg.MessageParts().Count(); ++i) {
    TIdMessagePart& part = msg.MessageParts()[i];
    text += "\n[" + ToUtf8(part.FileName) + "]\n";
    if (part.PartType() == mptAttachment) {
      // Attachment data goes in as raw bytes, so a byte such as 0xE9 compares unchanged; the cast
      // relies on PartType having told the two classes apart.
      text += static_cast<TIdAttachment&>(part).Data();
    } else {
      text += EightBitBytes(static_cast<const TIdText&>(part).Body().Text());
    }
  }
  return text;
}

// Must run before the load, since the handler is called while parts are being read. It adds the
// attachment to the message's own parts and hands back just a pointer to it.
void InMemory(TIdMessage& msg) {
  msg.OnCreateAttachment = [](TIdMessage& m, const TIdHeaderList&, TIdAttachment*& a) {
    a = &m.MessageParts().Add<TIdAttachmentMemory>();
  };
}

std::string LoadWhole(const std::string& bytes) {
  TMemoryStream stream;
  stream.WriteString(bytes);
  // Writing leaves the position at the end, so without this the load would find nothing to read.
  stream.SetPosition(0);
  TIdMessage msg;
  InMemory(msg);
  WholeLines source(stream);
  ReadMessageFrom(msg, source);
  return Describe(msg);
}

std::string LoadInPieces(const std::string& bytes, size_t piece) {
  TrickleStream stream(piece);
  stream.WriteString(bytes);
  stream.SetPosition(0);
  TIdMessage msg;
  InMemory(msg);
  msg.LoadFromStream(stream);
  return Describe(msg);
}

// The line break after the body belongs to the boundary that follows it, not to the data: a 7bit
// body "one" decodes to "one".
std::string Part(const std::string& headers, const std::string& body) {
  return "--b\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}

// The closing boundary must start a line, so parts has to end with a line break, as Part's result
// does.
std::string Multipart(const std::string& parts) {
  return "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" + parts +
         "--b--\r\n";
}

// The last header has no line break; Part adds it along with the blank line, and a row that writes
// its boundary by hand must add both itself.
std::string Attachment(const std::string& name, const std::string& coding) {
  return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=\"" +
         name + "\"\r\nContent-Transfer-Encoding: " + coding;
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(IdLongLinesTest, LongLinesDecodeAsWholeLinesInPiecesOfAnySize) {
  // 70000 is more than the 64 * 1024 bytes a piece may hold, so a run of blanks cannot fit in one
  // piece and the decoder must remember it across pieces.
  const std::string blanks(70000, ' ');
  // In the uuencoded rows "#" stands for 3 bytes (35 - 32) and "86)C" holds them: the values 24,
  // 22, 9 and 35 give 97, 98 and 99, "abc", so the long tail after them must be ignored. In the
  // quoted-printable row "=4" has no second hex digit and stays as it is, while the blanks ending
  // the line are dropped.
  struct Row {
    const char* name;
    std::string message;
    std::string expected;  // part of what Describe gives, spelled out
  } rows[] = {
      {"base64 in one line", Multipart(Part(Attachment("a.bin", "base64"), Repeat("QUJD", 50000))),
       "[a.bin]\n" + Repeat("ABC", 50000)},
      {"base64 with CR in the line",
       Multipart(Part(Attachment("a.bin", "base64"), Repeat("QUJD\r", 30000) + "QQ")),
       "[a.bin]\n" + Repeat("ABC", 30000) + "A"},
      {"quoted-printable escapes and blanks",
       Multipart(Part(Attachment("q.bin", "quoted-printable"),
                      Repeat("=41 \t=4", 20000) + "=\r\n" + Repeat("x=3D", 20000) + blanks)),
       "[q.bin]\n" + Repeat("A \t=4", 20000) + Repeat("x=", 20000)},
      {"quoted-printable soft break after blanks",
       Multipart(Part(Attachment("q.bin", "quoted-printable"),
                      Repeat("y", 70000) + "=" + blanks + "\r\nz")),
       "[q.bin]\n" + Repeat("y", 70000) + "z"},
      {"eight-bit line", Multipart(Part(Attachment("e.bin", "8bit"), Repeat("\xe9x", 50000))),
       "[e.bin]\n" + Repeat("\xe9x", 50000)},
      {"uuencoded line with a long tail and a blank-padded end",
       Multipart(Part(Attachment("u.bin", "x-uuencode"), "begin 644 u.bin\r\n#86)C" +
                                                             Repeat("!", 70000) + "\r\n" + blanks +
                                                             "end" + blanks + "\r\nM")),
       "[u.bin]\nabc"},
      {"a boundary with blanks after it ends the part",
       Multipart(Part(Attachment("a.txt", "7bit"), "one") + "--b" + blanks + "\r\n" +
                 Attachment("b.txt", "7bit") + "\r\n\r\ntwo\r\n"),
       "[a.txt]\none\n[b.txt]\ntwo"},
      {"a boundary and blanks, then text, is data",
       Multipart(Part(Attachment("a.txt", "7bit"), "--b" + blanks + "x")),
       "[a.txt]\n--b" + blanks + "x"},
      {"the start of a boundary, then text, is data",
       Multipart(Part(Attachment("a.txt", "7bit"), "--" + Repeat("b-", 40000))),
       "[a.txt]\n--" + Repeat("b-", 40000)},
      {"a closing boundary with blanks after it",
       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" +
           Part(Attachment("a.txt", "7bit"), "one") + "--b--" + blanks + "\r\nafter\r\n",
       "[a.txt]\none"},
      {"a uuencoded file in a plain body",
       "Subject: x\r\n\r\nbefore\r\nbegin 644 p.bin\r\n#86)C" + Repeat("~", 70000) + "\r\n" +
           blanks + "end\r\nafter\r\n",
       "[p.bin]\nabc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string whole = LoadWhole(row.message);
    // Checks the reference itself against a spelled-out result; otherwise both ways of loading
    // could be wrong alike and still agree.
    EXPECT_NE(whole.find(row.expected), std::string::npos);
    // The small sizes split line ends and escapes at shifting offsets; the last is larger than any
    // message here, so the cap never applies and the source's own read size decides.
    for (const size_t piece :
         {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4093}, size_t{1} << 20}) {
      SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes");
      EXPECT_EQ(LoadInPieces(row.message, piece), whole);
    }
  }
}

// The source's pieces: each line's bytes in order, its end marked once, a CR kept back until
// the byte after it shows whether it ends the line.
TEST(IdLongLinesTest, TheSourceGivesEachLineInPieces) {
  // More than twice 64 * 1024, so the line takes at least three pieces.
  const std::string big(150000, 'x');
  // The lines are listed without their ends. In "\r\r\r\n\r" the third CR pairs with the LF,
  // leaving two as data, and the last CR has no LF and forms a line of its own. Empty input gives
  // no line at all, not one empty line.
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } rows[] = {
      {"empty", "", {}},
      {"CR LF and LF", "a\r\nb\nc", {"a", "b", "c"}},
      {"a CR at the end is kept", "a\r", {"a\r"}},
      {"CRs inside", "\r\r\r\n\r", {"\r\r", "\r"}},
      {"longer than a chunk", big + "\r\n" + big, {big, big}},
      {"empty lines", "\r\n\n\r\n", {"", "", ""}},
  };
  for (const Row& row : rows) {
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(piece));
      TrickleStream stream(piece);
      stream.WriteString(row.bytes);
      stream.SetPosition(0);
      TIdStreamSource source(stream);
      std::vector<std::string> lines;
      std::string line;
      std::string pieceBytes;
      bool lineEnd = false;
      while (source.ReadLinePiece(pieceBytes, lineEnd)) {
        EXPECT_LE(pieceBytes.size(), size_t{64 * 1024});
        line += pieceBytes;
        // The exchange empties line for the next one. A last line without a line break must be
        // marked as ended too, or its bytes would stay in line and fail the check after the loop.
        if (lineEnd) lines.push_back(std::exchange(line, {}));
      }
      // The call that reports the end must also clear the buffer, not leave the previous piece in
      // it.
      EXPECT_TRUE(pieceBytes.empty());
      EXPECT_EQ(line, "");
      EXPECT_EQ(lines, row.lines);
      EXPECT_FALSE(source.ReadLinePiece(pieceBytes, lineEnd));  // the end stays the end
    }
  }
}

}  // namespace
