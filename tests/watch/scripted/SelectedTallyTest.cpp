// The selected mailbox's unseen count across pushed lines, from a table: what EXISTS, EXPUNGE and
// FETCH FLAGS settle without a command, and where a SEARCH must count again.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "watch/IdSelectedTally.h"

using namespace idimap;

namespace {

// "exists 6", "expunge 2", "fetch 3 seen", "fetch 3" (flags without \Seen), "fetch 3 uid"
// (no FLAGS item), "recent 1".
TIdIMAP4Update Line(const std::string& text) {
  std::istringstream words(text);
  std::string kind, extra;
  TIdIMAP4Update update;
  words >> kind >> update.Number >> extra;
  if (kind == "exists") update.Kind = ukExists;
  if (kind == "expunge") update.Kind = ukExpunge;
  if (kind == "recent") update.Kind = ukRecent;
  if (kind == "fetch") {
    update.Kind = ukFetch;
    update.HasFlags = extra != "uid";
    if (extra == "seen") update.Flags = FlagBit(flSeen);
  }
  return update;
}

struct TallyCase {
  const char* name;
  int64_t messages;
  int64_t unseen;  // the count read before the lines
  std::vector<std::string> lines;
  // After the lines: -1 when a SEARCH is due, else the unseen count they settle.
  int64_t settled;
  int64_t messagesAfter;
};

const TallyCase kCases[] = {
    {"NothingPushed", 5, 2, {}, 2, 5},
    {"RecentAndFetchWithoutFlagsChangeNothing", 5, 2, {"recent 1", "fetch 3 uid"}, 2, 5},
    {"NewMessageWithoutItsFlags", 5, 2, {"exists 6"}, -1, 6},
    {"NewMessageUnseen", 5, 2, {"exists 6", "fetch 6"}, 3, 6},
    {"NewMessageSeen", 5, 2, {"exists 6", "fetch 6 seen"}, 2, 6},
    {"TwoNewOneFlagged", 5, 2, {"exists 7", "fetch 7"}, -1, 7},
    {"TwoNewBothFlagged", 5, 2, {"exists 7", "fetch 7", "fetch 6 seen"}, 3, 7},
    {"SameExistsAgain", 5, 2, {"exists 5"}, 2, 5},
    {"FlagsOfAMessageOfUnknownState", 5, 2, {"fetch 2 seen"}, -1, 5},
    {"ReadWhereEveryMessageIsUnseen", 5, 5, {"fetch 2 seen"}, 4, 5},
    {"UnreadWhereEveryMessageIsSeen", 5, 0, {"fetch 2"}, 1, 5},
    {"FollowedOnceKnown", 5, 0, {"fetch 2", "fetch 4", "fetch 2 seen"}, 1, 5},
    {"ExpungeWhereEveryMessageIsSeen", 5, 0, {"expunge 3"}, 0, 4},
    {"ExpungeWhereEveryMessageIsUnseen", 5, 5, {"expunge 3"}, 4, 4},
    {"ExpungeOfAMessageOfUnknownState", 5, 2, {"expunge 3"}, -1, 4},
    {"ExpungeOfAFlaggedMessage", 5, 0, {"fetch 4", "expunge 4"}, 0, 4},
    {"ExpungeOfANewMessageBeforeItsFlags", 5, 2, {"exists 6", "expunge 6"}, 2, 5},
    // Message 4 becomes 3 after message 2 goes: its flags follow it to the new number.
    {"NumbersMoveDownAfterAnExpunge", 5, 0, {"fetch 4", "expunge 2", "fetch 3 seen"}, 0, 4},
    {"NewMessageNumberMovesDown", 5, 2, {"exists 6", "expunge 1"}, -1, 5},
    {"NewMessageFlaggedAfterAnExpunge", 5, 0, {"exists 6", "expunge 1", "fetch 5"}, 1, 5},
    // Lines out of step with the count, or a burst too large to follow, are counted again.
    {"ExistsGoingDown", 5, 0, {"exists 4"}, -1, 5},
    {"FetchPastTheEnd", 5, 0, {"fetch 6"}, -1, 5},
    {"ExpungePastTheEnd", 5, 0, {"expunge 9"}, -1, 5},
    {"ExpungeOfNumberZero", 5, 0, {"expunge 0"}, -1, 5},
    {"HugeDelivery", 5, 0, {"exists 2147483647"}, -1, 5},
};

TEST(SelectedTally, SettlesWhatTheLinesSayAndNothingElse) {
  for (const TallyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TIdSelectedTally tally;
    EXPECT_TRUE(tally.NeedsCount());
    tally.Counted(c.messages, c.unseen);
    EXPECT_FALSE(tally.NeedsCount());
    for (const std::string& line : c.lines) tally.Take(Line(line));
    EXPECT_EQ(tally.NeedsCount(), c.settled < 0);
    EXPECT_EQ(tally.Settled(), c.settled >= 0);
    if (c.settled >= 0) {
      EXPECT_EQ(tally.Unseen(), c.settled);
      EXPECT_EQ(tally.Messages(), c.messagesAfter);
    }
  }
}

// A count the server refused is unknown, yet due only at the next change (so a refusal is not
// asked again and again); a change while a count was on its way makes another one due.
TEST(SelectedTally, RefusedCountAndChangesDuringACount) {
  TIdSelectedTally tally;
  tally.Counted(5, -1);
  EXPECT_FALSE(tally.NeedsCount());
  EXPECT_FALSE(tally.Settled());
  tally.Take(Line("fetch 2 seen"));
  EXPECT_TRUE(tally.NeedsCount());

  tally.Counted(5, 2);
  tally.Unsettle();
  EXPECT_TRUE(tally.NeedsCount());
  EXPECT_FALSE(tally.Settled());

  // An unseen count above the messages is no count.
  tally.Counted(5, 9);
  EXPECT_FALSE(tally.Settled());
}

}  // namespace
