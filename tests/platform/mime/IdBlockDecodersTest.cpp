// The block decoders of base64 and quoted-printable give exactly the bytes of the per-byte
// decoders they replaced (tests/support/PerByteCoders.h): a table of the awkward cases, each
// split at every offset, with the bytes spelled out.
#include "platform/mime/IdCoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/PerByteCoders.h"

using namespace idimap;

namespace {

std::string BlockInTwo(const std::string& text, size_t cut) {
  TIdBase64Decoder decoder;
  std::string out;
  decoder.Update(std::string_view(text).substr(0, cut), out);
  decoder.Update(std::string_view(text).substr(cut), out);
  decoder.Final(out);
  return out;
}

std::string PerByteInTwo(const std::string& text, size_t cut) {
  perbyte::Base64Decoder decoder;
  std::string out;
  decoder.Update(std::string_view(text).substr(0, cut), out);
  decoder.Update(std::string_view(text).substr(cut), out);
  decoder.Final(out);
  return out;
}

TEST(IdBlockDecodersTest, Base64AsThePerByteDecoderAtEverySplit) {
  struct Row {
    const char* text;
    std::string bytes;
  } rows[] = {
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QUJDREU=", "ABCDE"},
      {"QU\r\nJD\r\n", "ABC"},
      {"QUJD!*QUJD", "ABCABC"},
      {"QQ==QUJD", "AABC"},  // a padded group ends a run; the next one starts anew
      {"QUI=QQ==", "ABA"},   // padding on every line, as some mailers write
      {"QU=D", ""},          // "=" in the third place before data: no bytes
      {"=QUJ", ""},          // "=" first: the group gives nothing
      {"QUJDQQ", "ABCA"},    // two characters left at the end still give a byte
      {"QUJDQUI", "ABCAB"},  // three give two
      {"QUJDQ", "ABC"},      // one gives none
      {"QUJDQ=Q", "ABCA"},   // what is left is taken without its "="
      {"====", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    const std::string text = row.text;
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(text + " cut at " + std::to_string(cut));
      EXPECT_EQ(BlockInTwo(text, cut), row.bytes);
      EXPECT_EQ(PerByteInTwo(text, cut), row.bytes);
    }
  }
}

TEST(IdBlockDecodersTest, QuotedPrintableAsThePerByteDecoder) {
  struct Row {
    const char* line;
    std::string bytes;
    bool soft;
  } rows[] = {
      {"plain", "plain", false},
      {"caf=C3=A9", "caf\xC3\xA9", false},
      {"a=3db", "a=b", false},  // hex digits in either case
      {"soft=", "soft", true},
      {"end \t", "end", false},  // trailing blanks go
      {"x=4", "x=4", false},     // an escape cut short stays as it is
      {"x=41", "xA", false},
      {"=zz=", "=zz", true},
      {"==41", "=A", false},
      {"=", "", true},
      {"", "", false},
      {"a \tb  ", "a \tb", false},  // blanks inside stay
      {"a= \t", "a", true},         // blanks after a soft break go with it
      {"a=\t=41", "a=\tA", false},  // an "=" before a blank is text
      {"=4 1", "=4 1", false},
      {"=4 ", "=4", false},
      {"=41=", "A", true},
      {"=4=", "=4", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::string block = "<";
    std::string perByte = "<";
    EXPECT_EQ(DecodeQuotedPrintableLine(row.line, block), row.soft);
    EXPECT_EQ(perbyte::DecodeQuotedPrintableLine(row.line, perByte), row.soft);
    EXPECT_EQ(block, "<" + row.bytes);
    EXPECT_EQ(perByte, "<" + row.bytes);
  }
}

// A line in pieces decodes as the whole line does: cut in two at every offset, and one
// character at a time.
TEST(IdBlockDecodersTest, QuotedPrintableInPiecesAsTheWholeLine) {
  const char* lines[] = {"caf=C3=A9", "soft=", "end \t",  "x=4",  "=zz=", "==41", "=",
                         "a \tb  ",   "a= \t", "a=\t=41", "=4 1", "=41=", "=4=",  "=3D=3d= "};
  for (const std::string line : lines) {
    std::string whole;
    const bool soft = perbyte::DecodeQuotedPrintableLine(line, whole);
    for (size_t cut = 0; cut <= line.size(); ++cut) {
      SCOPED_TRACE(line + " cut at " + std::to_string(cut));
      TIdQuotedPrintableDecoder decoder;
      std::string out;
      decoder.Update(std::string_view(line).substr(0, cut), out);
      decoder.Update(std::string_view(line).substr(cut), out);
      EXPECT_EQ(decoder.EndLine(out), soft);
      EXPECT_EQ(out, whole);
    }
    SCOPED_TRACE(line + " one character at a time");
    TIdQuotedPrintableDecoder decoder;
    std::string out;
    for (const char c : line) decoder.Update(std::string_view(&c, 1), out);
    EXPECT_EQ(decoder.EndLine(out), soft);
    EXPECT_EQ(out, whole);
    // The decoder starts over after the end of a line.
    out.clear();
    decoder.Update(line, out);
    EXPECT_EQ(decoder.EndLine(out), soft);
    EXPECT_EQ(out, whole);
  }
}

}  // namespace
