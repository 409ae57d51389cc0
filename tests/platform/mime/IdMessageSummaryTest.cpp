// The sender and subject as they are shown: encoded words decoded, the display name or else the
// address, and what a hostile sender writes (controls, direction overrides, broken UTF-16,
// length) cleaned, with every field valid UTF-8 of at most ShownFieldLimit characters.
#include "platform/mime/IdMessageSummary.h"

#include <gtest/gtest.h>

#include <string>

using namespace idimap;

namespace {

struct SummaryCase {
  const char* name;
  std::string fields;  // UTF-8, as a server sends them
  std::string from;
  std::string subject;
};

class Summaries : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summaries, FromAndSubject) {
  const SummaryCase& c = GetParam();
  const TIdMessageSummary s = SummarizeHeaderFields(FromUtf8(c.fields));
  EXPECT_EQ(ToUtf8(s.From), c.from);
  EXPECT_EQ(ToUtf8(s.Subject), c.subject);
}

const SummaryCase kSummaries[] = {
    {"Plain", "From: Ann Example <ann@example.org>\r\nSubject: Lunch on Friday?\r\n\r\n",
     "Ann Example", "Lunch on Friday?"},
    {"AddressWithoutName", "From: ann@example.org\r\nSubject: x\r\n", "ann@example.org", "x"},
    {"QuotedNameWithComma", "From: \"Example, Ann\" <ann@example.org>\r\n", "Example, Ann", ""},
    {"EncodedWords",
     "From: =?UTF-8?Q?Zo=C3=AB_Example?= <zoe@example.org>\r\n"
     "Subject: =?utf-8?B?THVuY2ggb24gRnJpZGF5Pw==?=\r\n",
     "Zo\xc3\xab Example", "Lunch on Friday?"},
    {"EncodedWordsInLatin1AndFolded",
     "From: =?ISO-8859-1?Q?J=F6rg?= <j@example.org>\r\nSubject: =?iso-8859-1?q?Gr=FC?=\r\n"
     " =?iso-8859-1?q?=DFe?=\r\n",
     "J\xc3\xb6rg",
     "Gr\xc3\xbc\xc3\x9f"
     "e"},
    {"RawUTF8", "From: Zo\xc3\xab <z@example.org>\r\nSubject: \xe2\x82\xac 5\r\n", "Zo\xc3\xab",
     "\xe2\x82\xac 5"},
    {"NoFields", "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n", "", ""},
    {"FirstMailboxOfMany", "From: a@example.org, Bea <b@example.org>\r\n", "a@example.org", ""},
    {"TabsAndRunsOfBlanks", "Subject: \t a \t\t  b  \r\n", "", "a b"},
    {"EncodedControlsAndOverrides",
     "From: =?UTF-8?Q?Bank=E2=80=AE=07?= <x@example.org>\r\n"
     "Subject: =?UTF-8?Q?pay=0D=0Anow=1B[31m=C2=9B_=E2=81=A6x=E2=81=A9?=\r\n",
     "Bank", "pay now[31m x"},
    {"MarkupIsLeftToWhoShowsIt", "Subject: <b>bold</b> & co\r\n", "", "<b>bold</b> & co"},
    {"NameOfOnlyControlsFallsBackToTheAddress",
     "From: =?UTF-8?Q?=E2=80=AE=E2=80=AE?= <x@example.org>\r\n", "x@example.org", ""},
};

INSTANTIATE_TEST_SUITE_P(Fields, Summaries, ::testing::ValuesIn(kSummaries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CleanShownText, CutAtACharacterBoundaryWithAnEllipsis) {
  // 199 letters and a pair of UTF-16 halves at the cut: the pair is never split.
  const String letters(250, u'a');
  String text = String(199, u'b') + u"\U0001F4E7" + letters;
  const String cut = CleanShownText(text);
  EXPECT_EQ(cut.size(), 200u);  // 199 letters and the ellipsis, no half of the pair
  EXPECT_EQ(cut.back(), u'\u2026');
  EXPECT_EQ(CleanShownText(String(199, u'b') + u"\U0001F4E7"),
            String(199, u'b') + u"\U0001F4E7");  // exactly 200 code points stay whole
  EXPECT_EQ(CleanShownText(String(ShownFieldLimit, u'c')), String(ShownFieldLimit, u'c'));
  EXPECT_EQ(CleanShownText(String(ShownFieldLimit + 1, u'c')).size(), ShownFieldLimit);
  // A blank just before the cut does not stay before the ellipsis.
  EXPECT_EQ(CleanShownText(String(198, u'd') + u" " + letters), String(198, u'd') + u"\u2026");
  EXPECT_EQ(CleanShownText(u"abc", 0), u"");
}

TEST(CleanShownText, HalvesWithoutTheirPairAreRemoved) {
  String text = u"a";
  text += static_cast<char16_t>(0xD83D);  // a high half alone
  text += u"b";
  text += static_cast<char16_t>(0xDCE7);  // a low half alone
  EXPECT_EQ(CleanShownText(text), u"ab");
}

TEST(CleanShownText, EveryControlAndDirectionCharacterGoes) {
  const char32_t removed[] = {0x00,   0x01,   0x1B,   0x7F,   0x80,   0x9B,   0x9F,
                              0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C, 0x202D,
                              0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  for (char32_t c : removed) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    String text = u"x";
    text += static_cast<char16_t>(c);
    text += u"y";
    EXPECT_EQ(CleanShownText(text), u"xy");
  }
  EXPECT_EQ(CleanShownText(u"x\u2028y\u0085z\u00a0w"), u"x y z\u00a0w");
}

}  // namespace
