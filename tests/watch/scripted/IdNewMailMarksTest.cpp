// Which messages are new to the watch: a first sight and a new UIDVALIDITY start afresh without
// reporting what is there, a reconnect reports only UIDs above the highest seen, messages
// already seen are no arrivals, the newest five unseen are kept and leave when seen or gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "watch/IdNewMail.h"

using namespace idimap;

namespace {

TIdIMAP4HeaderFields Answer(uint32_t uid, bool seen, const std::string& subject = "") {
  TIdIMAP4HeaderFields m;
  m.UID = uid;
  m.HasFlags = true;
  m.Flags = seen ? FlagBit(flSeen) : 0;
  m.Header = FromUtf8("From: =?UTF-8?Q?Zo=C3=AB?= <z@example.org>\r\nSubject: " +
                      (subject.empty() ? "m" + std::to_string(uid) : subject) + "\r\n\r\n");
  return m;
}

std::vector<uint32_t> UIDs(const std::vector<TIdNewMessage>& messages) {
  std::vector<uint32_t> uids;
  for (const TIdNewMessage& m : messages) uids.push_back(m.UID);
  return uids;
}

std::string Plan(const TIdNewMailFetch& f) {
  if (!f.Due) return "none";
  return std::to_string(f.First) + ":" + (f.Last == 0 ? "*" : std::to_string(f.Last)) +
         (f.FreshStart ? " fresh" : "");
}

TEST(NewMailMarks, AFirstSightIsNoArrivalThenOnlyHigherUIDsAre) {
  TIdNewMailMarks marks;
  EXPECT_EQ(Plan(marks.PlanArrivals()), "none");  // nothing known yet
  EXPECT_EQ(Plan(marks.Plan(7, -1)), "none");     // without UIDNEXT nothing is known
  const TIdNewMailFetch fresh = marks.Plan(7, 11);
  ASSERT_EQ(Plan(fresh), "1:10 fresh");
  TIdNewMailChange c =
      marks.Take(fresh, {Answer(3, false), Answer(5, true), Answer(10, false), Answer(9, false)});
  EXPECT_TRUE(c.Arrived.empty());
  EXPECT_EQ(UIDs(c.NewestUnseen), (std::vector<uint32_t>{10, 9, 3}));
  EXPECT_EQ(ToUtf8(c.NewestUnseen[0].From), "Zo\xc3\xab");
  EXPECT_EQ(ToUtf8(c.NewestUnseen[0].Subject), "m10");

  // A reconnect that finds nothing new fetches nothing.
  EXPECT_EQ(Plan(marks.Plan(7, 11)), "none");
  // One that finds UIDNEXT past the highest fetches from there; the server may add the last
  // message below (as "11:*" does when 11 is beyond every UID), which is not new.
  const TIdNewMailFetch next = marks.Plan(7, 13);
  ASSERT_EQ(Plan(next), "11:*");
  c = marks.Take(next, {Answer(10, false), Answer(12, true), Answer(11, false)});
  EXPECT_EQ(UIDs(c.Arrived), (std::vector<uint32_t>{11}));  // 12 came already seen
  EXPECT_EQ(UIDs(c.NewestUnseen), (std::vector<uint32_t>{11, 10, 9, 3}));
  EXPECT_TRUE(c.ListChanged);
  // The same answers again (a reconnect before the marks moved on) are nothing new.
  EXPECT_EQ(Plan(marks.PlanArrivals()), "13:*");
  c = marks.Take(marks.PlanArrivals(), {Answer(11, false), Answer(12, true)});
  EXPECT_TRUE(c.Empty());
}

TEST(NewMailMarks, ANewUIDValidityStartsAfresh) {
  TIdNewMailMarks marks;
  marks.Take(marks.Plan(7, 3), {Answer(2, false)});
  const TIdNewMailFetch fresh = marks.Plan(8, 1001);
  ASSERT_EQ(Plan(fresh), "951:1000 fresh");
  const TIdNewMailChange c = marks.Take(fresh, {Answer(2, false), Answer(1000, false)});
  EXPECT_TRUE(c.Arrived.empty());
  // The old UID 2 is another message now, and not new either.
  EXPECT_EQ(UIDs(c.NewestUnseen), (std::vector<uint32_t>{1000, 2}));
  // An empty mailbox has nothing to read.
  EXPECT_EQ(Plan(marks.Plan(9, 1)), "none");
  EXPECT_EQ(Plan(marks.PlanArrivals()), "1:*");
}

TEST(NewMailMarks, TheNewestFiveUnseenAreKept) {
  TIdNewMailMarks marks;
  marks.Plan(1, 1);
  std::vector<TIdIMAP4HeaderFields> answers;
  for (uint32_t uid = 1; uid <= 7; ++uid) answers.push_back(Answer(uid, false));
  const TIdNewMailChange c = marks.Take(marks.PlanArrivals(), answers);
  EXPECT_EQ(UIDs(c.Arrived), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(UIDs(c.NewestUnseen), (std::vector<uint32_t>{7, 6, 5, 4, 3}));
  EXPECT_EQ(marks.Kept(), (std::vector<uint32_t>{7, 6, 5, 4, 3}));
}

TEST(NewMailMarks, ARecheckTakesOutTheSeenAndTheGone) {
  TIdNewMailMarks marks;
  marks.Plan(1, 1);
  marks.Take(marks.PlanArrivals(), {Answer(3, false), Answer(4, false), Answer(5, false)});
  TIdIMAP4HeaderFields noFlags = Answer(3, false);
  noFlags.HasFlags = false;
  // 5 was marked seen, 4 is gone, 3's answer says nothing of its flags.
  TIdNewMailChange c = marks.Recheck(marks.Kept(), {Answer(5, true), noFlags});
  EXPECT_EQ(c.Seen, (std::vector<uint32_t>{5, 4}));
  EXPECT_EQ(UIDs(c.NewestUnseen), (std::vector<uint32_t>{3}));
  c = marks.Recheck(marks.Kept(), {Answer(3, false)});
  EXPECT_TRUE(c.Empty());
  // Marked seen and unseen again: not reported a second time.
  c = marks.Take(marks.PlanArrivals(), {Answer(5, false)});
  EXPECT_TRUE(c.Arrived.empty());
}

}  // namespace
