#include "Protocols/IdMailBox.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Protocols/IdIMAP4Parsers.h"
#include "Protocols/IdReplyIMAP4.h"
#include "platform/mime/IdMessage.h"
#include "support/Lines.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

// What a parse leaves in the record; the defaults are those of a cleared record.
struct Status {
  int32_t total = 0;
  int32_t recent = 0;
  int32_t firstUnseen = 0;
  String uidValidity = {};
  String uidNext = {};
  TIdMailFlagSet flags = 0;
  TIdMailFlagSet permanentFlags = 0;
  TIdMailBoxAccessMode accessMode = amReadOnly;
  Lines alerts = {};
};

class MailboxStatus : public ::testing::Test {
 protected:
  // Parses lines into mailbox, collecting alerts; gives the conversion error, if one was raised.
  std::optional<String> Parse(const Lines& lines) {
    return RaisedText<EConvertError>([&] {
      ParseMailboxStatus(mailbox, List(lines),
                         [this](const String& text) { alerts.push_back(text); });
    });
  }

  void ExpectStatus(const Status& want) {
    EXPECT_EQ(mailbox.TotalMessageCount, want.total);
    EXPECT_EQ(mailbox.RecentMessageCount, want.recent);
    EXPECT_EQ(mailbox.FirstUnseenMessage, want.firstUnseen);
    EXPECT_EQ(mailbox.UIDValidity, want.uidValidity);
    EXPECT_EQ(mailbox.UIDNext, want.uidNext);
    EXPECT_EQ(mailbox.Flags, want.flags);
    EXPECT_EQ(mailbox.PermanentFlags, want.permanentFlags);
    EXPECT_EQ(mailbox.AccessMode, want.accessMode);
    EXPECT_EQ(alerts, want.alerts);
  }

  TIdMailBox mailbox;
  Lines alerts;
};

// The data lines of a SELECT response as the exchange leaves them: parsed, then only the lines
// whose key word is one of SELECT's end words.
Lines SelectData(const Lines& response) {
  TIdReplyIMAP4 reply;
  reply.SetFormattedReply(List(response));
  reply.SeparateUnmatchedLines(
      List({u"FLAGS", u"OK", u"EXISTS", u"RECENT", u"[READ-WRITE]", u"[ALERT]"}));
  return reply.Text().Items();
}

const Lines kSelectResponse = {
    u"* 17 EXISTS",
    u"* 2 RECENT",
    u"* OK [UNSEEN 8] Message 8 is first unseen",
    u"* OK [UIDVALIDITY 901] UIDs valid",
    u"* OK [UIDNEXT 431] Predicted next UID",
    u"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
    u"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited",
};

TEST_F(MailboxStatus, FullSelectResponse) {
  Lines response = kSelectResponse;
  response.push_back(u"C3 OK [READ-WRITE] SELECT completed");
  ASSERT_FALSE(Parse(SelectData(response)));
  // The tagged line's [READ-WRITE] is not a data line, so the mode stays read-only.
  ExpectStatus({.total = 17,
                .recent = 2,
                .firstUnseen = 8,
                .uidValidity = u"901",
                .uidNext = u"431",
                .flags = FlagSet({flAnswered, flFlagged, flDeleted, flDraft, flSeen}),
                .permanentFlags = FlagSet({flDeleted, flSeen})});
}

TEST_F(MailboxStatus, AccessModeFromUntaggedLine) {
  const std::pair<const char16_t*, TIdMailBoxAccessMode> cases[] = {
      {u"* OK [READ-WRITE] ok", amReadWrite},
      {u"* OK [READ-ONLY] ok", amReadOnly},
  };
  for (const auto& [line, mode] : cases) {
    SCOPED_TRACE(testing::PrintToString(String(line)));
    Lines response = kSelectResponse;
    response.push_back(line);
    response.push_back(u"C3 OK done");
    ASSERT_FALSE(Parse(SelectData(response)));
    EXPECT_EQ(mailbox.AccessMode, mode);
    EXPECT_EQ(mailbox.TotalMessageCount, 17);
  }
}

TEST_F(MailboxStatus, LinesTheExchangeDoesNotPassAreNotSeen) {
  // Lower-case EXISTS and NO [ALERT] are not among SELECT's end words.
  ASSERT_FALSE(Parse(SelectData({u"* 17 exists", u"* NO [ALERT] quota", u"C3 OK done"})));
  ExpectStatus({});
}

struct StatusCase {
  const char* name;
  Lines lines;
  Status want;
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class MailboxStatusLines : public MailboxStatus,
                           public ::testing::WithParamInterface<StatusCase> {};

TEST_P(MailboxStatusLines, FillsTheRecord) {
  const std::optional<String> error = Parse(GetParam().lines);
  ASSERT_FALSE(error) << testing::PrintToString(*error);
  ExpectStatus(GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Tests, MailboxStatusLines,
    ::testing::Values(
        StatusCase{"NoLines", {}, {}},
        StatusCase{"NoExistsLine",
                   {u"2 RECENT", u"FLAGS (\\Seen)"},
                   {.recent = 2, .flags = FlagSet({flSeen})}},
        StatusCase{"LaterExistsWins", {u"17 EXISTS", u"20 EXISTS"}, {.total = 20}},
        StatusCase{"SignedCounts", {u"-1 EXISTS", u"+3 RECENT"}, {.total = -1, .recent = 3}},
        StatusCase{
            "UnmatchedLinesIgnored", {u"CAPABILITY IMAP4rev1", u"OK done", u"17 exists"}, {}},
        StatusCase{"UIDsAreKeptAsText",
                   {u"OK [UIDVALIDITY 3857529045] x", u"OK [UIDNEXT  0431 ] y"},
                   {.uidValidity = u"3857529045", .uidNext = u"0431"}},
        StatusCase{"UIDNextWithoutBracketIsEmpty", {u"OK [UIDNEXT 431"}, {}},
        StatusCase{"UnseenTrimmed", {u"OK [UNSEEN  12 ] x"}, {.firstUnseen = 12}},
        StatusCase{"ReadWriteIgnoresCase", {u"OK [READ-write] ok"}, {.accessMode = amReadWrite}},
        StatusCase{"ReadWriteTrimmed", {u"OK [READ- WRITE ] ok"}, {.accessMode = amReadWrite}},
        StatusCase{"ReadOtherWord", {u"OK [READ-WRITEX] ok"}, {}},
        StatusCase{"ReadWithoutBracket", {u"OK [READ-WRITE"}, {}},
        StatusCase{"LastAccessModeWins", {u"OK [READ-WRITE] a", u"OK [READ-ONLY] b"}, {}},
        StatusCase{"EmptyFlagList", {u"FLAGS ()"}, {}},
        StatusCase{"FlagWordsIgnoreCase",
                   {u"FLAGS (\\SEEN \\draft)"},
                   {.flags = FlagSet({flDraft, flSeen})}},
        StatusCase{"FlagListWithoutParenthesis",
                   {u"\\Draft FLAGS \\Seen) \\Answered"},
                   {.flags = FlagSet({flDraft, flSeen})}},
        StatusCase{"FlagListNotClosed", {u"FLAGS (\\Seen \\Draft"}, {}},
        // PERMANENTFLAGS contains "FLAGS " too; its own test comes first.
        StatusCase{"PermanentFlagsOnly",
                   {u"OK [PERMANENTFLAGS (\\Deleted \\*)] Limited"},
                   {.permanentFlags = FlagSet({flDeleted})}},
        StatusCase{"Alert",
                   {u"OK [ALERT] System going down at noon"},
                   {.alerts = {u"System going down at noon"}}},
        StatusCase{"AlertTrimmed", {u"OK [ALERT]\t  two  words \t"}, {.alerts = {u"two  words"}}},
        StatusCase{"EmptyAlert", {u"OK [ALERT]", u"OK [ALERT]    "}, {}},
        StatusCase{"TwoAlerts", {u"OK [ALERT] a", u"NO [ALERT] b"}, {.alerts = {u"a", u"b"}}},
        // Only the first test a line matches applies.
        StatusCase{"AlertMentioningFlags",
                   {u"OK [ALERT] FLAGS (\\Seen) were reset"},
                   {.flags = FlagSet({flSeen})}},
        StatusCase{
            "UnseenMentioningReadWrite", {u"OK [UNSEEN 3] [READ-WRITE]"}, {.firstUnseen = 3}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadNumberCase {
  const char* name;
  Lines lines;
  const char16_t* message;
  Status left;  // what the lines before the bad one set
  friend void PrintTo(const BadNumberCase& c, std::ostream* os) { *os << c.name; }
};

class MailboxStatusBadNumber : public MailboxStatus,
                               public ::testing::WithParamInterface<BadNumberCase> {};

TEST_P(MailboxStatusBadNumber, RaisesConversionErrorAndStops) {
  const std::optional<String> error = Parse(GetParam().lines);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, GetParam().message);
  ExpectStatus(GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    Tests, MailboxStatusBadNumber,
    ::testing::Values(BadNumberCase{"ExistsInsideAlert",
                                    {u"5 EXISTS", u"OK [ALERT] Mailbox EXISTS soon", u"3 RECENT"},
                                    u"''OK [ALERT] Mailbox'' is not a valid integer value",
                                    {.total = 5}},
                      BadNumberCase{"UnseenNotANumber",
                                    {u"2 RECENT", u"OK [UNSEEN x]"},
                                    u"''x'' is not a valid integer value",
                                    {.recent = 2}},
                      BadNumberCase{"UnseenWithoutBracket",
                                    {u"OK [UNSEEN 8"},
                                    u"'''' is not a valid integer value",
                                    {}},
                      BadNumberCase{"RecentNotANumber",
                                    {u"OK [ALERT] hi", u"x RECENT"},
                                    u"''x'' is not a valid integer value",
                                    {.alerts = {u"hi"}}},
                      BadNumberCase{"ExistsOutOfRange",
                                    {u"2147483648 EXISTS"},
                                    u"''2147483648'' is not a valid integer value",
                                    {}},
                      BadNumberCase{"RecentBeforeUnseen",
                                    {u"OK [UNSEEN 5] 3 RECENT"},
                                    u"''OK [UNSEEN 5] 3'' is not a valid integer value",
                                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MailboxStatus, ExtremeCountsConvert) {
  ASSERT_FALSE(Parse({u"2147483647 EXISTS", u"-2147483648 RECENT"}));
  EXPECT_EQ(mailbox.TotalMessageCount, 2147483647);
  EXPECT_EQ(mailbox.RecentMessageCount, -2147483647 - 1);
}

TEST_F(MailboxStatus, AlertSeesTheRecordAsFilledSoFar) {
  Lines seen;
  ParseMailboxStatus(mailbox, List({u"4 EXISTS", u"OK [ALERT] now", u"9 EXISTS"}),
                     [&](const String& text) {
                       seen.push_back(text + u" at " + IntToStr(mailbox.TotalMessageCount));
                     });
  EXPECT_EQ(seen, Lines{u"now at 4"});
  EXPECT_EQ(mailbox.TotalMessageCount, 9);
}

TEST_F(MailboxStatus, NoAlertHandlerIsFine) {
  ParseMailboxStatus(mailbox, List({u"OK [ALERT] nobody listens", u"3 EXISTS"}), {});
  EXPECT_EQ(mailbox.TotalMessageCount, 3);
}

TEST_F(MailboxStatus, ErrorOfTheAlertHandlerStopsTheParse) {
  const auto raise = [](const String&) { throw EIdException(u"handler failed"); };
  ExpectRaises<EIdException>(
      [&] {
        ParseMailboxStatus(mailbox, List({u"4 EXISTS", u"OK [ALERT] x", u"2 RECENT"}), raise);
      },
      "handler failed");
  EXPECT_EQ(mailbox.TotalMessageCount, 4);
  EXPECT_EQ(mailbox.RecentMessageCount, 0);
}

TEST_F(MailboxStatus, ClearsTheRecordFirst) {
  mailbox.MailboxName = u"Old";
  mailbox.TotalMessageCount = 99;
  mailbox.UIDNext = u"7";
  mailbox.Flags = FlagSet({flSeen});
  mailbox.AccessMode = amReadWrite;
  mailbox.Messages->Add();
  ASSERT_FALSE(Parse({u"2 RECENT"}));
  ExpectStatus({.recent = 2});
  EXPECT_EQ(mailbox.MailboxName, u"");
  EXPECT_EQ(mailbox.Messages->Count(), 0);
}

TEST(MailBox, NewRecordIsCleared) {
  TIdMailBox mailbox;
  EXPECT_EQ(mailbox.State, 1);
  EXPECT_EQ(mailbox.AccessMode, amReadOnly);
  EXPECT_EQ(mailbox.TotalMessageCount, 0);
  ASSERT_NE(mailbox.Messages, nullptr);
  EXPECT_EQ(mailbox.Messages->Count(), 0);
}

TEST(MailBox, ClearResetsEveryField) {
  TIdMailBox mailbox;
  mailbox.State = 7;
  mailbox.PermanentFlags = 0x3F;
  mailbox.FirstUnseenMessage = 3;
  mailbox.Flags = 0x3F;
  mailbox.MailboxName = u"INBOX";
  mailbox.Messages->Add();
  mailbox.Messages->Add();
  mailbox.RecentMessageCount = 4;
  mailbox.AccessMode = amReadWrite;
  mailbox.TotalMessageCount = 5;
  mailbox.UIDNext = u"431";
  mailbox.UIDValidity = u"901";
  mailbox.SizeOfMessages = 6;
  mailbox.DeletedMsgs = {1, 2};
  mailbox.SearchResult = {3};
  mailbox.Clear();
  EXPECT_EQ(mailbox.State, 1);
  EXPECT_EQ(mailbox.PermanentFlags, 0);
  EXPECT_EQ(mailbox.FirstUnseenMessage, 0);
  EXPECT_EQ(mailbox.Flags, 0);
  EXPECT_EQ(mailbox.MailboxName, u"");
  EXPECT_EQ(mailbox.Messages->Count(), 0);
  EXPECT_EQ(mailbox.RecentMessageCount, 0);
  EXPECT_EQ(mailbox.AccessMode, amReadOnly);
  EXPECT_EQ(mailbox.TotalMessageCount, 0);
  EXPECT_EQ(mailbox.UIDNext, u"");
  EXPECT_EQ(mailbox.UIDValidity, u"");
  EXPECT_EQ(mailbox.SizeOfMessages, 0);
  EXPECT_TRUE(mailbox.DeletedMsgs.empty());
  EXPECT_TRUE(mailbox.SearchResult.empty());
}

TEST(MailBox, AccessModeValues) {
  EXPECT_EQ(static_cast<int>(amReadWrite), 0);
  EXPECT_EQ(static_cast<int>(amReadOnly), 1);
}

TEST(FlagList, WordsToSet) {
  // The byte layout is shared with the message model: bit n is flag n.
  const std::pair<const char16_t*, int> cases[] = {
      {u"", 0x00},
      {u"\\Answered", 0x01},
      {u"\\Flagged", 0x02},
      {u"\\Deleted", 0x04},
      {u"\\Draft", 0x08},
      {u"\\Seen", 0x10},
      {u"\\Recent", 0x20},
      {u"\\Answered \\Flagged \\Deleted \\Draft \\Seen \\Recent", 0x3F},
      {u"\\sEEN \\ANSWERED", 0x11},
      {u"\\Seen \\Seen", 0x10},
      {u"\\Seen  \\Draft", 0x18},  // two spaces give an empty word, which is ignored
      {u" \\Seen ", 0x10},
      {u"\\Seen\\Draft", 0x00},    // one word
      {u"\\Seen\t\\Draft", 0x00},  // a tab does not separate
      {u"\\Seen\t", 0x00},         // nor is it trimmed
      {u"Seen", 0x00},
      {u"\\*", 0x00},
      {u"$Forwarded \\Deleted Junk", 0x04},
      {u"\\Deleted \\Seen \\*", 0x14},
      {u"(\\Seen)", 0x00},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(String(text)));
    EXPECT_EQ(ParseFlagList(text), want);
  }
}

TEST(FlagList, WordTables) {
  const Lines flagWords = {u"\\Answered", u"\\Flagged", u"\\Deleted",
                           u"\\Draft",    u"\\Seen",    u"\\Recent"};
  ASSERT_EQ(MailFlagWords.size(), flagWords.size());
  for (size_t i = 0; i < flagWords.size(); ++i) {
    EXPECT_EQ(String(MailFlagWords[i]), flagWords[i]);
    EXPECT_EQ(ParseFlagList(flagWords[i]), FlagBit(static_cast<TIdMailFlag>(i)));
  }
  const Lines attributes = {u"\\Noinferiors", u"\\Noselect", u"\\Marked", u"\\Unmarked"};
  ASSERT_EQ(MailBoxAttributeWords.size(), attributes.size());
  for (size_t i = 0; i < attributes.size(); ++i) {
    EXPECT_EQ(String(MailBoxAttributeWords[i]), attributes[i]);
  }
}

}  // namespace
