// The notifier's texts and the click command's environment, without a bus.
#include "notify/NotifyText.h"

#include <gtest/gtest.h>

#include "notify/ClickCommand.h"

namespace inboxcount {
namespace {

// One input with the text expected from each function, so a row shows side by side what each of
// them changes and what it lets through.
struct TextRow {
  std::string input;
  std::string bus;     // BusText
  std::string markup;  // EscapeMarkup
  std::string plain;   // PlainLine
};

TEST(NotifyTextTest, BusTextEscapeMarkupAndPlainLine) {
  // The rows differ most on bad bytes: the cut-off sequence E2 82 becomes one U+FFFD in BusText,
  // passes EscapeMarkup untouched, and gives PlainLine one '?' per byte. Literals are split after
  // \xFF because the hex escape would otherwise take the b as another digit.
  const TextRow rows[] = {
      {"plain", "plain", "plain", "plain"},
      {"<a href=\"x\">'&'</a>", "<a href=\"x\">'&'</a>",
       "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;", "<a href=\"x\">'&'</a>"},
      {"Zo\xC3\xAB", "Zo\xC3\xAB", "Zo\xC3\xAB", "Zo??"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "a\xFF"
       "b",
       "a?b"},
      {"\xE2\x82", "\xEF\xBF\xBD", "\xE2\x82", "??"},
      {std::string("a\0b", 3), "ab", std::string("a\0b", 3), "a?b"},
      {"line\nbreak\x1B[31m", "line\nbreak\x1B[31m", "line\nbreak\x1B[31m", "line?break?[31m"},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(BusText(row.input), row.bus);
    EXPECT_EQ(EscapeMarkup(row.input), row.markup);
    EXPECT_EQ(PlainLine(row.input), row.plain);
  }
}

TEST(NotifyTextTest, GroupNamesTheFirstSendersOnce) {
  const auto group = [](std::vector<std::string> senders) {
    std::vector<TNewMailNotice> messages;
    for (auto& sender : senders) messages.push_back({"Lists/<dev>", 1, sender, "s"});
    return GroupText(messages, /*markup=*/true);
  };
  const TNotificationText four = group({"Ann", "", "Ann", "B&B"});
  EXPECT_EQ(four.Summary, "4 new messages in Lists/<dev>");
  EXPECT_EQ(four.Body, "From Ann, Unknown sender, B&amp;B");
  // At most three distinct senders are named. Five different ones end in "and others"; the next
  // group also has five messages but just three senders, so nothing is added.
  EXPECT_EQ(group({"A", "B", "C", "D", "E"}).Body, "From A, B, C and others");
  EXPECT_EQ(group({"A", "B", "C", "C", "A"}).Body, "From A, B, C");
}

TEST(ClickEnvironmentTest, ReplacesEarlierValuesAndKeepsTheRest) {
  std::string entries[] = {"PATH=/bin",
                           "INBOX_COUNT_UID=7",
                           "INBOX_COUNT_MAILBOXES=kept",
                           "INBOX_COUNT_MAILBOX=old",
                           "HOME=/root",
                           "INBOX_COUNT_ACCOUNT=old"};
  char* environment[] = {entries[0].data(),
                         entries[1].data(),
                         entries[2].data(),
                         entries[3].data(),
                         entries[4].data(),
                         entries[5].data(),
                         nullptr};
  // The old account goes although the empty argument sets no new one, so a stale value can't reach
  // the command. INBOX_COUNT_MAILBOXES stays because the whole name is compared, not a prefix. The
  // mailbox is cut at its NUL, where an environment string ends.
  EXPECT_EQ(ClickEnvironment(environment, "", std::string("Work\0rest", 9), 42),
            (std::vector<std::string>{"PATH=/bin", "INBOX_COUNT_MAILBOXES=kept", "HOME=/root",
                                      "INBOX_COUNT_MAILBOX=Work", "INBOX_COUNT_UID=42"}));
  // A null environment counts as an empty one.
  EXPECT_EQ(ClickEnvironment(nullptr, "", "INBOX", 1),
            (std::vector<std::string>{"INBOX_COUNT_MAILBOX=INBOX", "INBOX_COUNT_UID=1"}));
  // A mailbox of one of several accounts: the account on its own, never inside the mailbox.
  EXPECT_EQ(ClickEnvironment(environment, std::string("work\0x", 6), "INBOX", 3),
            (std::vector<std::string>{"PATH=/bin", "INBOX_COUNT_MAILBOXES=kept", "HOME=/root",
                                      "INBOX_COUNT_MAILBOX=INBOX", "INBOX_COUNT_UID=3",
                                      "INBOX_COUNT_ACCOUNT=work"}));
}

}  // namespace
}  // namespace inboxcount
