// Transfer codings, encoded words and charsets of the message model.
#include "platform/mime/IdCoders.h"

#include <gtest/gtest.h>

#include "platform/mime/IdCharsets.h"

using namespace idimap;

namespace {

// The input is a C string while the expected bytes are a std::string, because decoded data may
// hold NUL bytes. The row for "AAECAwQF" passes the length 6 explicitly: its literal starts with a
// NUL, so without the length the expected value would be empty.
struct BytesCase {
  const char* input;
  std::string expected;
};

TEST(IdMessageBase64Test, DecodesPiecesPaddingAndJunk) {
  // A group of four characters gives three bytes, and a short last group gives what it can:
  // "SGVsbG8" is "SGVs" for "Hel", then "bG8" for "lo".
  const BytesCase cases[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVsbG8h", "Hello!"},
      {"SGVs\r\nbG8h", "Hello!"},
      {"SG Vs*bG 8h", "Hello!"},  // blanks and characters outside the alphabet skipped
      {"SGk=SGk=", "HiHi"},       // a mailer that pads every line
      {"SGVsbG8", "Hello"},       // unpadded last group
      {"", ""},
      {"=", ""},
      {"/w==", "\xff"},
      {"AAECAwQF", std::string("\x00\x01\x02\x03\x04\x05", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(DecodeBase64(c.input), c.expected);
  }
}

// The strict whole-group coder that SASL uses: text that is not whole groups is refused, and
// encoding gives back what decoding takes.
TEST(IdMessageBase64Test, WholeGroupsRoundTripAndAnythingElseIsRefused) {
  struct Case {
    const char* input;
    bool decodes;
    std::string expected;
  } const cases[] = {
      {"SGVsbG8=", true, "Hello"},
      {"SGk=", true, "Hi"},
      {"QQ==", true, "A"},
      {"", true, ""},
      {"AAECAwQF", true, std::string("\x00\x01\x02\x03\x04\x05", 6)},
      {"SGVsbG8", false, ""},         // not whole groups
      {"!!not base64!!", false, ""},  // outside the alphabet
      {"SGVs bG8h", false, ""},       // a blank inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The text already in out shows that decoding appends. It also shows that a refused input adds
    // nothing, not even the groups that came before the bad character: for "SGVs bG8h" out must
    // still be exactly "kept:".
    std::string out = "kept:";
    EXPECT_EQ(DecodeBase64Groups(c.input, out), c.decodes);
    EXPECT_EQ(out, "kept:" + c.expected);
    if (c.decodes) {
      EXPECT_EQ(EncodeBase64(c.expected), c.input);
    }
  }
  // Holds each byte value once, at the index equal to the value, so a slice can be named by its
  // byte values.
  const std::string all = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
  }();
  for (size_t size = 0; size <= 5; ++size) {
    SCOPED_TRACE(size);
    std::string back;
    // Each slice ends at byte 249; size 5 takes 245 to 249. These bytes are above 127, so a coder
    // that let a signed char extend would fail here. Sizes 0 to 5 meet each remainder modulo 3,
    // and so each amount of padding, twice.
    ASSERT_TRUE(DecodeBase64Groups(EncodeBase64(all.substr(250 - size, size)), back));
    EXPECT_EQ(back, all.substr(250 - size, size));
  }
}

TEST(IdMessageBase64Test, PiecesOfAnySizeGiveTheSameBytes) {
  const std::string text = "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw==";
  // The text is 60 characters, or 15 groups. Sizes 4 and 8 cut only between groups; the others
  // also cut inside one, so the decoder has to carry the unfinished group from one Update to the
  // next. With 7, the last piece is just the 4 characters left after 56.
  for (size_t piece = 1; piece <= 9; ++piece) {
    SCOPED_TRACE(piece);
    TIdBase64Decoder decoder;
    std::string out;
    for (size_t i = 0; i < text.size(); i += piece) decoder.Update(text.substr(i, piece), out);
    decoder.Final(out);
    EXPECT_EQ(out, "The quick brown fox jumps over the lazy dog");
  }
}

TEST(IdMessageQuotedPrintableTest, DecodesOneLine) {
  struct Case {
    const char* line;
    std::string expected;
    bool soft;
  } cases[] = {
      {"caf=C3=A9", "caf\xc3\xa9", false},
      {"caf=c3=a9", "caf\xc3\xa9", false},  // lower-case hex accepted
      {"soft break=", "soft break", true},
      {"trailing blanks   ", "trailing blanks", false},
      {"a=3Db", "a=b", false},
      {"bad =ZZ and =4", "bad =ZZ and =4", false},  // not an escape: kept
      {"", "", false},
      {"=", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out;
    // The result tells whether the line ended in a soft break, which is the only sign that the
    // next line continues this one. The "=" itself is not written to out, so the line "=" gives no
    // text and true.
    EXPECT_EQ(DecodeQuotedPrintableLine(c.line, out), c.soft);
    EXPECT_EQ(out, c.expected);
  }
  // In the Q coding of header words an underscore stands for a blank, which the line decoder above
  // has no rule for.
  EXPECT_EQ(DecodeQEncoding("a_b=3F=C3=A9"), "a b?\xc3\xa9");
}

TEST(IdMessageUUEncodeTest, DecodesLines) {
  std::string out;
  // The first character holds the byte count as its code less 32: "#" is 35, so 3 bytes. The next
  // four give 16, 54, 5 and 52, whose 24 bits are 67, 97 and 116.
  DecodeUULine("#0V%T", out);  // "Cat"
  EXPECT_EQ(out, "Cat");
  out.clear();
  DecodeUULine("&:&5L;&\\A", out);
  EXPECT_EQ(out, "hello!");
  out.clear();
  // A backquote is 96; less 32 that is 64, whose low six bits are 0, so the line holds no bytes.
  DecodeUULine("`", out);
  EXPECT_EQ(out, "");
}

TEST(IdMessageEncodedWordsTest, DecodesHeaderText) {
  struct Case {
    const char16_t* input;
    const char16_t* expected;
  } cases[] = {
      {u"plain text", u"plain text"},
      {u"=?UTF-8?B?w6lsw6h2ZQ==?=", u"\u00e9l\u00e8ve"},
      {u"=?iso-8859-1?q?caf=E9?=", u"caf\u00e9"},
      {u"=?utf-8?Q?a_b?= =?utf-8?Q?_c?=", u"a b c"},         // blank between words dropped
      {u"=?utf-8?Q?a?= plain =?utf-8?Q?b?=", u"a plain b"},  // blank before plain text kept
      {u"=?UTF-8?B?4oI=?= =?UTF-8?B?rA==?=", u"\u20ac"},     // a character split across words
      {u"Re: =?koi8-r?B?8NLJ18XU?=", u"Re: \u041f\u0440\u0438\u0432\u0435\u0442"},
      {u"=?utf-8?X?abc?=", u"=?utf-8?X?abc?="},  // unknown coding stays
      {u"=?utf-8?Q?no end", u"=?utf-8?Q?no end"},
      {u"=?utf-8*en?Q?lang?=", u"lang"},  // RFC 2231 language suffix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.input));
    // Bytes of neighbouring words in one charset have to be joined before the charset is applied.
    // "4oI=" is E2 82 and "rA==" is AC: only together are they the euro sign, and converted one by
    // one they would be broken UTF-8.
    EXPECT_EQ(DecodeHeaderWords(c.input), c.expected);
  }
}

TEST(IdMessageCharsetTest, DecodesThroughIconv) {
  struct Case {
    // The blank in "\x80 5" is needed: a hex escape takes every hex digit that follows, so "\x805"
    // would be a single escape too large for a char.
    std::string bytes;
    const char16_t* charset;
    const char16_t* expected;
  } cases[] = {
      {"caf\xe9", u"iso-8859-1", u"caf\u00e9"},
      {"caf\xe9", u"\"ISO-8859-1\"", u"caf\u00e9"},
      {"\x80 5", u"windows-1252", u"\u20ac 5"},
      {"\x80 5", u"iso-8859-1", u"\u20ac 5"},  // Latin-1 labels read as windows-1252
      {"\xa4", u"iso-8859-15", u"\u20ac"},
      {"\xf0\xd2\xc9", u"koi8-r", u"\u041f\u0440\u0438"},
      {"\x82\xa0", u"shift_jis", u"\u3042"},
      {"\x1b$B$\"\x1b(B", u"iso-2022-jp", u"\u3042"},  // stateful charset
      {"\xc3\xa9", u"utf-8", u"\u00e9"},
      {"\xc3\xa9", u"UTF8", u"\u00e9"},
      {"\xc3\xa9", u"", u"\u00e9"},          // no charset: UTF-8 when well-formed
      {"\xe9t\xe9", u"", u"\u00e9t\u00e9"},  // ... else windows-1252
      {"\xc3\xa9", u"x-no-such-charset", u"\u00e9"},
      {"\xc3\xa9", u"us-ascii", u"\u00e9"},  // mislabelled UTF-8
      {"a\xffz", u"utf-8", u"a\ufffdz"},
      {"\x81", u"shift_jis", u"\ufffd"},  // incomplete sequence at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.charset));
    EXPECT_EQ(DecodeCharset(c.bytes, c.charset), c.expected);
  }
  EXPECT_TRUE(IsKnownCharset(u"ISO-8859-2"));
  EXPECT_FALSE(IsKnownCharset(u"x-no-such-charset"));
}

// The refused samples are C0 AF, a two-byte form of "/", ED A0 80, which would be U+D800, and E2
// 82, the euro sign without its last byte. A looser check would keep DecodeHeaderBytes from
// falling back to a single-byte charset when it should.
TEST(IdMessageCharsetTest, RecognisesUtf8) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("\xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUtf8("\xe2\x82"));      // cut short
  EXPECT_EQ(DecodeHeaderBytes("caf\xc3\xa9"), u"caf\u00e9");
  EXPECT_EQ(DecodeHeaderBytes("caf\xe9"), u"caf\u00e9");
}

}  // namespace
