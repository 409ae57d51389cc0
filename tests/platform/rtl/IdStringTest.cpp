/*
 * Checks the UTF-16 string helpers with tables of input and expected result, mostly at the edges
 * where a plausible shortcut would differ: broken encodings, number limits, empty text and
 * characters next to a range. The tests share no state, and each row is traced by its text or
 * message so that a failure names it. Conversions to and from UTF-8 are checked first, and later
 * tests rely on ToUtf8 for those traces. Where a helper writes through a reference, the variable
 * is filled beforehand so that a missing write shows.
 */
#include "platform/rtl/IdString.h"

#include <gtest/gtest.h>

#include "platform/rtl/IdException.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

TEST(IdStringTest, Utf8RoundTripKeepsEveryPlane) {
  const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A, e-acute, euro, emoji
  const String text = FromUtf8(utf8);
  EXPECT_EQ(text, String(u"A\u00E9\u20AC\U0001F600"));
  // Size counts UTF-16 units, not characters: one each for the first three and two for the emoji.
  // The same text is 1 + 2 + 3 + 4 = 10 bytes in UTF-8.
  EXPECT_EQ(text.size(), 5u);  // the emoji is a surrogate pair
  EXPECT_EQ(ToUtf8(text), utf8);
}

TEST(IdStringTest, BrokenUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string bytes;
    String text;
  };
  // The number of replacements follows how far the bytes could still be valid. E2 82 is a good
  // start that is cut short and gives one for both bytes. In ED A0 80 the A0 can't follow ED, so
  // each of the three bytes is replaced by itself.
  const Case cases[] = {
      {"a\x80z", u"a\uFFFDz"},                  // stray continuation byte
      {"a\xC3z", u"a\uFFFDz"},                  // truncated sequence, next byte kept
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE2\x82", u"\uFFFD"},                  // sequence cut by the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FromUtf8(c.bytes), c.text);
  }
  // EF BF BD is U+FFFD in UTF-8, so text with a lone surrogate does not come back unchanged from a
  // round trip.
  EXPECT_EQ(ToUtf8(u"x\xD800y"), "x\xEF\xBF\xBDy");  // a lone surrogate has no UTF-8 form
}

TEST(IdStringTest, TrimRemovesCodesUpTo32AtBothEnds) {
  struct Case {
    String in, both, left, right;
  };
  // The row of control characters needs explicit lengths, as its text starts with a NUL: 10 units
  // in, and 8 once the two blanks on the right are gone.
  const Case cases[] = {
      {u"", u"", u"", u""},
      {u"   ", u"", u"", u""},
      {u" a b ", u"a b", u"a b ", u" a b"},
      {String(u"\0\x01\t\r\n\x1F x \x20", 10), u"x", u"x  ", String(u"\0\x01\t\r\n\x1F x", 8)},
      {u"\x21!\x21", u"!!!", u"!!!", u"!!!"},  // 33 is not trimmed
      {u"\u00A0x\u00A0", u"\u00A0x\u00A0", u"\u00A0x\u00A0", u"\u00A0x\u00A0"},  // nor is NBSP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.in));
    EXPECT_EQ(Trim(c.in), c.both);
    EXPECT_EQ(TrimLeft(c.in), c.left);
    EXPECT_EQ(TrimRight(c.in), c.right);
  }
}

TEST(IdStringTest, CaseFoldingCoversAsciiAndLatin1LettersOnly) {
  // In Latin-1 the two cases lie 32 apart, but U+00F7 and U+00D7 sit inside those ranges without
  // being letters, so a plain range test would change them. U+00FF stays as well, because its
  // capital lies outside Latin-1.
  EXPECT_EQ(UpperCase(u"read-write \u00E9\u00FE\u00F7\u00FF\u0101"),
            u"READ-WRITE \u00C9\u00DE\u00F7\u00FF\u0101");
  EXPECT_EQ(LowerCase(u"FLAGS \u00C9\u00DE\u00D7\u0100"), u"flags \u00E9\u00FE\u00D7\u0100");
  EXPECT_TRUE(SameText(u"\\Seen", u"\\SEEN"));
  EXPECT_TRUE(SameText(u"\u00C9t\u00E9", u"\u00E9T\u00C9"));
  EXPECT_FALSE(SameText(u"a", u"ab"));
  EXPECT_FALSE(SameText(u"[", u"{"));  // 0x5B and 0x7B differ by 32 but are not letters
  // The part looked for comes first and the text second. Swapped arguments still compile, and the
  // next line shows the result: a prefix longer than the text never matches.
  EXPECT_TRUE(StartsText(u"* bye", u"* BYE server going down"));
  EXPECT_FALSE(StartsText(u"* BYE now", u"* BYE"));
  EXPECT_TRUE(EndsText(u"]", u"[ALERT]"));
  EXPECT_TRUE(StartsStr(u"C1", u"C1 OK"));
  EXPECT_FALSE(StartsStr(u"c1", u"C1 OK"));
  EXPECT_FALSE(EndsStr(u"ok", u"C1 OK"));
}

TEST(IdStringTest, StrToIntTable) {
  struct Case {
    String text;
    bool ok;
    int32_t value;
  };
  // The limits are not symmetric: -2147483648 fits while 2147483648 does not, so reading the
  // digits as a positive int32 and negating afterwards would fail. Numbers out of range are
  // refused, not wrapped or clamped.
  const Case cases[] = {
      {u"0", true, 0},
      {u"42", true, 42},
      {u"+7", true, 7},
      {u"-15", true, -15},
      {u"007", true, 7},
      {u" \t12\r\n", true, 12},
      {u"2147483647", true, 2147483647},
      {u"-2147483648", true, INT32_MIN},
      {u"2147483648", false, 0},
      {u"-2147483649", false, 0},
      {u"99999999999999999999", false, 0},
      {u"", false, 0},
      {u"   ", false, 0},
      {u"+", false, 0},
      {u"-", false, 0},
      {u"12a", false, 0},
      {u"abc", false, 0},
      {u"1 2", false, 0},
      {u"+-1", false, 0},
      {u"0x10", false, 0},
      {u"1.5", false, 0},
      {u"\uFF11", false, 0},  // fullwidth digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    // No row expects -99, so a call that reports success without storing a number is caught. After
    // a failure the variable is not checked, and callers should not count on what it holds.
    int32_t value = -99;
    EXPECT_EQ(TryStrToInt(c.text, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(StrToInt(c.text), c.value);
    } else {
      EXPECT_THROW(StrToInt(c.text), EConvertError);
    }
  }
}

TEST(IdStringTest, StrToIntErrorQuotesTheTrimmedText) {
  const struct {
    String text;
    std::string message;
  } cases[] = {
      {u"  12x ", "''12x'' is not a valid integer value"},
      {u"", "'''' is not a valid integer value"},
      {u"\t", "'''' is not a valid integer value"},
      {u"2147483648", "''2147483648'' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The message quotes the text after trimming, with two single quotes on each side: "  12x "
    // appears as ''12x'', and a lone tab as four quotes with nothing between.
    EXPECT_EQ(RaisedMessage<EConvertError>([&] { StrToInt(c.text); }), c.message);
  }
}

TEST(IdStringTest, IntToStrGivesPlainDecimal) {
  EXPECT_EQ(IntToStr(0), u"0");
  EXPECT_EQ(IntToStr(-42), u"-42");
  EXPECT_EQ(IntToStr(INT64_MAX), u"9223372036854775807");
  // The lowest value has no positive counterpart in 64 bits, so negating it before writing the
  // digits would overflow.
  EXPECT_EQ(IntToStr(INT64_MIN), u"-9223372036854775808");
}

TEST(IdStringTest, FormatMessageFillsPlaceholdersInOrder) {
  EXPECT_EQ(FormatMessage(u"Socket Error # %d\r\n%s", {u"111", u"Connection refused"}),
            u"Socket Error # 111\r\nConnection refused");
  EXPECT_EQ(FormatMessage(u"%s-%s", {u"%d", u"b"}), u"%d-b");  // arguments are not rescanned
  // A placeholder without an argument is left as it stands, and "%%" gives one percent sign
  // without using up an argument.
  EXPECT_EQ(FormatMessage(u"100%% %s %s", {u"x"}), u"100% x %s");
}

TEST(IdStringTest, SplitFirstWordTable) {
  struct Case {
    String text, first, rest;
  };
  const Case cases[] = {
      {u"OK done", u"OK", u"done"},
      {u"OK", u"OK", u""},
      {u"", u"", u""},
      {u" OK x", u"", u"OK x"},  // the first space comes first
      {u"* OK  [ALERT] hi  ", u"*", u"OK  [ALERT] hi"},
      {u"OK\tdone", u"OK\tdone", u""},       // a tab does not separate
      {u"\tBAD\t rest\t", u"BAD", u"rest"},  // but it is trimmed
      {u"+ ", u"+", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    // Both outputs start with old text, so a row that expects an empty word or rest proves that it
    // was cleared. The split is at the first space and the trimming comes after: "\tBAD\t rest\t"
    // splits into "\tBAD\t" and "rest\t", then loses its tabs.
    String first = u"old", rest = u"old";
    SplitFirstWord(c.text, first, rest);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(rest, c.rest);
  }
}

// A short secret is masked where it stands as a whole token: next to the text's ends or to a
// character that is neither a letter nor a digit; inside a longer word it stays. One of six
// characters or more is masked wherever it occurs: doubled, glued, inside a word.
TEST(IdStringTest, MaskSecretMasksShortSecretsAsWholeTokensAndLongOnesAnywhere) {
  struct Case {
    const char16_t* text;
    const char16_t* secret;
    const char16_t* masked;
  };
  for (const Case& c : {
           Case{u"ation", u"ation", u"***"},
           Case{u"Authentication failed: ation.", u"ation", u"Authentication failed: ***."},
           Case{u"x=x;xx x1 (x)", u"x", u"***=***;xx x1 (***)"},
           Case{u"a-b a-bc -a-b-", u"a-b", u"*** a-bc -***-"},
           Case{u"aaa", u"aa", u"aaa"},
           Case{u"keep \"\" as is", u"", u"keep \"\" as is"},
           Case{u"\u00fcber pw\u00fc", u"pw", u"\u00fcber pw\u00fc"},
           Case{u"\u00d7pw\u2026 \u4e2dpw", u"pw", u"\u00d7***\u2026 \u4e2dpw"},
           Case{u"s3cr3t", u"s3cr3t", u"***"},
           Case{u"echo s3cr3ts3cr3t.", u"s3cr3t", u"echo ******."},
           Case{u"pw=s3cr3tx (xs3cr3t)", u"s3cr3t", u"pw=***x (x***)"},
           Case{u"aaaaaaaaaaa", u"aaaaaa", u"***aaaaa"},
           Case{u"abcde abcdex xabcde", u"abcde", u"*** abcdex xabcde"},
       }) {
    SCOPED_TRACE(ToUtf8(c.text));
    EXPECT_EQ(MaskSecret(c.text, c.secret, u"***"), String(c.masked));
  }
  // With the quotes as part of the searched text, only the quoted "p" can match, however short it
  // is.
  EXPECT_EQ(ReplaceAllOf(u"\"p\" and \"p\"", u"\"p\"", u"\"***\""), u"\"***\" and \"***\"");
}

}  // namespace
