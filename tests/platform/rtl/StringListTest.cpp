/*
 * Pins down how a string list turns text into entries and back, looks entries up, and treats them
 * as name and value pairs. The list's public settings, case sensitivity and the separator, are
 * changed midway to show that lookups follow the current value, even for entries added earlier.
 */
#include "platform/rtl/StringList.h"

#include <gtest/gtest.h>

using namespace idimap;

namespace {

TEST(StringListTest, SetTextSplitsAtEveryLineBreakKind) {
  struct Case {
    String text;
    std::vector<String> lines;
  };
  const Case cases[] = {
      {u"", {}},
      {u"a", {u"a"}},
      {u"a\r\n", {u"a"}},
      {u"a\r\nb\rc\nd", {u"a", u"b", u"c", u"d"}},
      {u"a\n\r\nb", {u"a", u"", u"b"}},
      {u"\r\n\r\n", {u"", u""}},
      {u"a\r\rb", {u"a", u"", u"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The old entry must vanish in every case, even for empty text, so SetText replaces and does
    // not append.
    TStringList list{u"stale"};
    list.SetText(c.text);
    EXPECT_EQ(list.Items(), c.lines);
  }
}

TEST(StringListTest, TextEndsEveryEntryWithCrLf) {
  TStringList list{u"one", u"", u"three"};
  EXPECT_EQ(list.Text(), u"one\r\n\r\nthree\r\n");
  TStringList copy;
  copy.SetText(list.Text());
  EXPECT_EQ(copy.Items(), list.Items());
}

TEST(StringListTest, IndexOfFollowsCaseSensitivity) {
  TStringList list{u"IMAP4rev1", u"STARTTLS", u"AUTH=PLAIN"};
  EXPECT_EQ(list.IndexOf(u"STARTTLS"), 1);
  EXPECT_EQ(list.IndexOf(u"starttls"), -1);
  list.CaseSensitive = false;
  EXPECT_EQ(list.IndexOf(u"starttls"), 1);
  EXPECT_TRUE(list.Contains(u"imap4REV1"));
  EXPECT_FALSE(list.Contains(u"AUTH"));
}

TEST(StringListTest, EditingKeepsOrder) {
  TStringList list;
  EXPECT_EQ(list.Add(u"b"), 0);
  EXPECT_EQ(list.Add(u"d"), 1);
  list.Insert(0, u"a");
  list.Insert(2, u"c");
  list.AddStrings(TStringList{u"e", u"f"});
  // The list holds "a" to "f" by now, so index 5 is the "f" that AddStrings appended.
  list.Delete(5);
  EXPECT_EQ(list.Items(), (std::vector<String>{u"a", u"b", u"c", u"d", u"e"}));
  EXPECT_EQ(list.Last(), u"e");
}

TEST(StringListTest, NameValueEntries) {
  TStringList list{u"plain", u"Content-Type=text/plain", u"charset=a=b"};
  EXPECT_EQ(list.IndexOfName(u"content-type"), 1);
  EXPECT_EQ(list.IndexOfName(u"plain"), -1);  // no separator, no name
  EXPECT_EQ(list.Values(u"CHARSET"), u"a=b");
  EXPECT_EQ(list.Values(u"missing"), u"");
  EXPECT_EQ(list.NameOf(2), u"charset");
  EXPECT_EQ(list.ValueFromIndex(1), u"text/plain");
  EXPECT_EQ(list.NameOf(0), u"");
  list.NameValueSeparator = u':';
  list.Add(u"Subject: hi");
  // Only the separator is cut off: the space after the colon stays in the value.
  EXPECT_EQ(list.Values(u"subject"), u" hi");
}

}  // namespace
