/*
 * Exercises the parser that turns the lines of one server response into a record of code, tag,
 * text and extra lines, and the operations on that record. Leading lines are data and go to the
 * text; the last line decides the code and, if it is tagged, puts its remaining words into the
 * extra lines. SeparateUnmatchedLines then moves unwanted data lines behind those, and
 * RaiseErrorForReply builds its message from them, so it reports whatever the earlier steps left
 * there. Most tests compare the whole record, which also catches leftovers of a previous parse.
 */
#include "Protocols/IdReplyIMAP4.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/Lines.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

// The whole record, so that a case states every field it leaves.
struct Record {
  String code;
  String tag;
  Lines text;
  Lines extra;
};

// Compares the four fields separately, so a failure shows which of them differs.
void ExpectRecord(const TIdReplyIMAP4& reply, const Record& want) {
  EXPECT_EQ(reply.Code(), want.code);
  EXPECT_EQ(reply.ResponseTag(), want.tag);
  EXPECT_EQ(reply.Text().Items(), want.text);
  EXPECT_EQ(reply.ExtraLines().Items(), want.extra);
}

// Parses lines into reply and gives the message of the parse error, if one was raised.
std::optional<String> Parse(TIdReplyIMAP4& reply, const Lines& lines) {
  // Catches only the parser's own exception type and gives its text; an empty result means that
  // the lines were accepted.
  return RaisedText<EIdReplyIMAP4Error>([&] { reply.SetFormattedReply(List(lines)); });
}

struct AcceptCase {
  const char* name;
  Lines lines;
  Record want;
  // Found by the test framework through the argument type; failures then print the case name
  // instead of raw bytes.
  friend void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyAccepts : public ::testing::TestWithParam<AcceptCase> {};

// Parses twice into one object: first a response that fills all four fields, then the case. A
// field the case leaves empty must therefore have been cleared by the second parse.
TEST_P(ReplyAccepts, FillsTheWholeRecord) {
  TIdReplyIMAP4 reply;
  // Leftovers of an earlier response must not survive the next parse.
  reply.SetFormattedReply(List({u"* 9 EXISTS", u"C1 NO [OLD] earlier"}));
  const std::optional<String> error = Parse(reply, GetParam().lines);
  ASSERT_FALSE(error.has_value()) << testing::PrintToString(*error);
  ExpectRecord(reply, GetParam().want);
}

// In TaggedWithDataLines the two data lines lose their star and become the text, C7 the tag, OK
// the code, and "[READ-WRITE] done" the only extra line. Without a tag the words after the status
// go to the text instead and the extra lines stay empty. The star counts as a tag for an untagged
// status, while a bare status word or "+" leaves the tag empty. A bare "OK" still adds one empty
// text line.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReplyAccepts,
    ::testing::Values(
        AcceptCase{"UntaggedGreeting",
                   {u"* OK [CAPABILITY IMAP4rev1] ready"},
                   {u"OK", u"*", {u"[CAPABILITY IMAP4rev1] ready"}, {}}},
        AcceptCase{"TaggedWithDataLines",
                   {u"* 3 EXISTS", u"* FLAGS (\\Seen)", u"C7 OK [READ-WRITE] done"},
                   {u"OK", u"C7", {u"3 EXISTS", u"FLAGS (\\Seen)"}, {u"[READ-WRITE] done"}}},
        AcceptCase{
            "TaggedRefusal", {u"C2 NO login refused"}, {u"NO", u"C2", {}, {u"login refused"}}},
        AcceptCase{"TaggedBad", {u"C12 BAD what?"}, {u"BAD", u"C12", {}, {u"what?"}}},
        AcceptCase{"BareStatusWordAlone", {u"OK"}, {u"OK", u"", {u""}, {}}},
        AcceptCase{"BareStatusWithText", {u"NO go away"}, {u"NO", u"", {u"go away"}, {}}},
        AcceptCase{
            "Continuation", {u"+ Ready for literal"}, {u"+", u"", {u"Ready for literal"}, {}}},
        AcceptCase{"UntaggedPreauth", {u"* PREAUTH ready"}, {u"PREAUTH", u"*", {u"ready"}, {}}},
        AcceptCase{"UntaggedBye", {u"* BYE logging out"}, {u"BYE", u"*", {u"logging out"}, {}}},
        AcceptCase{"EmptyDataLineSkipped",
                   {u"* 1 RECENT", u"", u"C3 OK done"},
                   {u"OK", u"C3", {u"1 RECENT"}, {u"done"}}},
        // Words are split at the space only, and every part is trimmed (a tab included).
        AcceptCase{"TrimsPartsAroundTheFirstSpace",
                   {u"*   FLAGS (\\Seen)\t", u"C4 OK \t all  done \t"},
                   {u"OK", u"C4", {u"FLAGS (\\Seen)"}, {u"all  done"}}},
        AcceptCase{"TagIsNotCheckedAgainstAnExpectedOne",
                   {u"C0099 OK fine"},
                   {u"OK", u"C0099", {}, {u"fine"}}},
        AcceptCase{
            "DataLineOfStatusShapeIsData",
            {u"* OK [UNSEEN 8] first unseen", u"* NO [ALERT] quota", u"C5 OK done"},
            {u"OK", u"C5", {u"OK [UNSEEN 8] first unseen", u"NO [ALERT] quota"}, {u"done"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is compared in full, offending line included, so rewording an error in the parser
// means changing the row here.
struct RejectCase {
  const char* name;
  Lines lines;
  const char16_t* message;
  Lines textLeft;  // the data lines accepted before the failure
  friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyRejects : public ::testing::TestWithParam<RejectCase> {};

// Starts from a successful parse, so a code of OK after the failure would be a leftover. After an
// error the code and extra lines are empty, but the text is not rolled back: it keeps the data
// lines taken before the bad one.
TEST_P(ReplyRejects, RaisesWithExactMessageAndLeavesNoCode) {
  TIdReplyIMAP4 reply;
  reply.SetFormattedReply(List({u"C1 OK earlier"}));
  const std::optional<String> error = Parse(reply, GetParam().lines);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, GetParam().message);
  EXPECT_EQ(reply.Code(), u"");
  EXPECT_EQ(reply.Text().Items(), GetParam().textLeft);
  EXPECT_TRUE(reply.ExtraLines().Empty());
}

// The lines are checked in order, so in DataLineNotStar the good "* 3 RECENT" after the bad line
// is never stored. The same line can be right or wrong by position: "* 3 EXISTS" is valid data but
// no valid last line, as that needs a status word. Status words and the tag letter are matched
// with case, and a tag or star followed only by a status word is refused too.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReplyRejects,
    ::testing::Values(
        RejectCase{"NoLines",
                   {},
                   u"Unexpected: Logic error, SetFormattedReply called with an empty list of "
                   u"parameters",
                   {}},
        RejectCase{"DataLineStarAlone",
                   {u"*", u"C1 OK done"},
                   u"Unexpected: Non-last response line (i.e. a data line) only contained one "
                   u"word, instead of a * followed by one or more words, offending line: *",
                   {}},
        RejectCase{"DataLineOneWordAfterGoodOne",
                   {u"* 2 EXISTS", u"FLAGS", u"C1 OK done"},
                   u"Unexpected: Non-last response line (i.e. a data line) only contained one "
                   u"word, instead of a * followed by one or more words, offending line: FLAGS",
                   {u"2 EXISTS"}},
        RejectCase{"DataLineNotStar",
                   {u"* 2 EXISTS", u"+ more", u"* 3 RECENT", u"C1 OK done"},
                   u"Unexpected: Non-last response line (i.e. a data line) did not start with a "
                   u"*, offending line: + more",
                   {u"2 EXISTS"}},
        RejectCase{"DataLineStarGluedToWord",
                   {u"*3 EXISTS", u"C1 OK done"},
                   u"Unexpected: Non-last response line (i.e. a data line) did not start with a "
                   u"*, offending line: *3 EXISTS",
                   {}},
        RejectCase{"LastLineEmpty",
                   {u"* 2 EXISTS", u""},
                   u"Unexpected: Response (last) line was empty instead of containing a line "
                   u"with a response code like OK, NO, BAD, etc",
                   {u"2 EXISTS"}},
        RejectCase{"StarOnly", {u"*"}, u"Unexpected: Response (last) line contained only a *", {}},
        RejectCase{"StarAndStatusWordOnly",
                   {u"* OK"},
                   u"Unexpected: Response (last) line contained only a * (type 2)",
                   {}},
        RejectCase{"StarAndNoStatusWord",
                   {u"* 3 EXISTS"},
                   u"Unexpected: Response (last) line started with a * but next word was not a "
                   u"valid response like OK, BAD, etc, offending line: * 3 EXISTS",
                   {}},
        RejectCase{"StarAndLowerCaseStatus",
                   {u"* ok fine"},
                   u"Unexpected: Response (last) line started with a * but next word was not a "
                   u"valid response like OK, BAD, etc, offending line: * ok fine",
                   {}},
        RejectCase{"TagOnly",
                   {u"C41"},
                   u"Unexpected: Response (last) line started with a command reference (like "
                   u"C41) but nothing else, offending line: C41",
                   {}},
        RejectCase{"TagAndStatusWordOnly",
                   {u"C5 OK"},
                   u"Unexpected: Logic error, line starts with a command reference (like C41) "
                   u"but nothing else, why was an exception not thrown earlier?, offending line: "
                   u"C5 OK",
                   {}},
        RejectCase{"TagAndLowerCaseStatus",
                   {u"C5 ok done"},
                   u"Unexpected: Line starts with a command reference (like C41) but next word "
                   u"was not a valid response like OK, BAD, etc, offending line: C5 ok done",
                   {}},
        RejectCase{"LowerCaseTag",
                   {u"c5 OK done"},
                   u"Unexpected: Line does not start with a command reference (like C41), a *, "
                   u"or a valid response like OK, BAD, etc, offending line: c5 OK done",
                   {}},
        RejectCase{"TagWithoutDigits",
                   {u"C OK done"},
                   u"Unexpected: Line does not start with a command reference (like C41), a *, "
                   u"or a valid response like OK, BAD, etc, offending line: C OK done",
                   {}},
        RejectCase{"OtherTag",
                   {u"* 1 EXISTS", u"A001 OK done"},
                   u"Unexpected: Line does not start with a command reference (like C41), a *, "
                   u"or a valid response like OK, BAD, etc, offending line: A001 OK done",
                   {u"1 EXISTS"}},
        // A leading blank gives an empty first word: neither status, "*" nor tag.
        RejectCase{"LeadingSpaceOnLastLine",
                   {u" OK done"},
                   u"Unexpected: Line does not start with a command reference (like C41), a *, "
                   u"or a valid response like OK, BAD, etc, offending line:  OK done",
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty list is the simplest way to make the parser fail. Callers that catch only the more
// general transport exceptions must still receive the error.
TEST(ReplyIMAP4, ErrorIsAReplyErrorOfTheTransport) {
  TIdReplyIMAP4 reply;
  EXPECT_THROW(reply.SetFormattedReply(TStringList{}), EIdReplyError);
  EXPECT_THROW(reply.SetFormattedReply(TStringList{}), EIdException);
}

// The argument is the record's own text list, which a parse empties and refills. The input has to
// be read or copied before the clearing, or the lines would be lost.
TEST(ReplyIMAP4, ParsesItsOwnTextList) {
  TIdReplyIMAP4 reply;
  reply.Text().Add(u"* 4 EXISTS");
  reply.Text().Add(u"C8 OK done");
  reply.SetFormattedReply(reply.Text());
  ExpectRecord(reply, {u"OK", u"C8", {u"4 EXISTS"}, {u"done"}});
}

// A line stays in the text if its key word is among the end words. The others are appended after
// the extra lines already there, so the server's closing text comes first, and both groups keep
// their order.
TEST(ReplyIMAP4, SeparateUnmatchedLinesKeepsOrderOfBothGroups) {
  TIdReplyIMAP4 reply;
  reply.SetFormattedReply(List({u"* 3 EXISTS", u"* FLAGS (\\Seen)", u"C7 OK [READ-WRITE] done"}));
  reply.SeparateUnmatchedLines(List({u"FLAGS", u"OK"}));
  // "3 EXISTS" has the key word EXISTS, which is not in the list, so it moves behind "[READ-WRITE]
  // done". The OK among the end words matches no data line here.
  ExpectRecord(reply, {u"OK", u"C7", {u"FLAGS (\\Seen)"}, {u"[READ-WRITE] done", u"3 EXISTS"}});

  reply.SetFormattedReply(
      List({u"* 1 RECENT", u"* 2 EXISTS", u"* CAPABILITY IMAP4rev1", u"* 5 EXISTS",
            u"* OK [UNSEEN 2] x", u"* 7 RECENT", u"C9 OK done"}));
  reply.SeparateUnmatchedLines(List({u"EXISTS", u"OK"}));
  // "OK [UNSEEN 2] x" stays because a line without a leading number is judged by its first word.
  ExpectRecord(reply, {u"OK",
                       u"C9",
                       {u"2 EXISTS", u"5 EXISTS", u"OK [UNSEEN 2] x"},
                       {u"done", u"1 RECENT", u"CAPABILITY IMAP4rev1", u"7 RECENT"}});
}

// A bare "OK" leaves one empty text line. It matches no end word, but it is dropped, not moved, so
// it cannot add a blank line to an error message.
TEST(ReplyIMAP4, SeparateUnmatchedLinesDropsEmptyLines) {
  TIdReplyIMAP4 reply;
  reply.SetFormattedReply(List({u"OK"}));
  ASSERT_EQ(reply.Text().Items(), Lines{u""});
  reply.SeparateUnmatchedLines(List({u"OK"}));
  ExpectRecord(reply, {u"OK", u"", {}, {}});

  // With no end words every non-empty line moves.
  reply.SetFormattedReply(List({u"* 3 EXISTS", u"+ go ahead"}));
  reply.SeparateUnmatchedLines(TStringList{});
  // The continuation text "go ahead" sits in the text like a data line, so it moves as well.
  ExpectRecord(reply, {u"+", u"", {}, {u"3 EXISTS", u"go ahead"}});
}

// Each extra line is followed by CRLF, the last one included. Data lines reach the message only
// after SeparateUnmatchedLines has moved them: "3 EXISTS" stays in the text in the second case and
// is not reported, while "ALERT x" is.
TEST(ReplyIMAP4, RaiseErrorForReplyJoinsExtraLinesWithCRLF) {
  TIdReplyIMAP4 reply;
  reply.SetFormattedReply(List({u"C2 NO login refused"}));
  ExpectRaises<EIdReplyIMAP4Error>([&] { reply.RaiseErrorForReply(); }, "login refused\r\n");

  reply.SetFormattedReply(List({u"* 3 EXISTS", u"* ALERT x", u"C3 BAD no"}));
  reply.SeparateUnmatchedLines(List({u"EXISTS"}));
  ExpectRaises<EIdReplyIMAP4Error>([&] { reply.RaiseErrorForReply(); }, "no\r\nALERT x\r\n");

  // A cleared record still raises; the message is just empty. The call does not look at whether
  // the reply was a refusal.
  reply.Clear();
  ExpectRaises<EIdReplyIMAP4Error>([&] { reply.RaiseErrorForReply(); }, "");
}

// The key word is the first word, or the second when the first consists of digits only. In "12
// FETCH (FLAGS ())" the number 12 is passed over and FETCH is compared; in "A1 FETCH x" the key
// word is A1, so FETCH does not match.
TEST(ReplyIMAP4, HasEndWordTakesTheWordAfterANumber) {
  struct Case {
    const char16_t* line;
    Lines endWords;
    bool want;
  };
  const Case cases[] = {
      {u"12 FETCH (FLAGS ())", {u"FETCH"}, true},
      {u"A1 FETCH x", {u"FETCH"}, false},
      {u"12", {u"12"}, true},  // no space: the whole line is the key word
      {u"12", {u"FETCH"}, false},
      {u"FETCH", {u"FETCH"}, true},
      {u"3 EXISTS", {u"FLAGS", u"EXISTS"}, true},
      {u"3 EXISTS", {u"3"}, false},
      {u"3 exists", {u"EXISTS"}, false},  // with case
      {u"OK [READ-WRITE] ok", {u"OK"}, true},
      {u"[READ-WRITE] ok", {u"[READ-WRITE]"}, true},
      {u"-3 EXISTS", {u"EXISTS"}, false},  // a sign is not a digit
      {u"3 ", {u""}, true},                // nothing after the number: the key word is empty
      {u" EXISTS", {u""}, true},           // nothing is trimmed
      {u" EXISTS", {u"EXISTS"}, false},
      {u"1 2 EXISTS", {u"2"}, true},  // only the first number is skipped
      {u"FLAGS (\\Seen)", {}, false},
      {u"", {u""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(String(c.line)));
    EXPECT_EQ(TIdReplyIMAP4::HasEndWord(c.line, List(c.endWords)), c.want);
  }
  // The comparison stays exact even when the list itself ignores case.
  TStringList caseless = List({u"fetch"});
  // With this setting the list's own lookup could find "fetch" for FETCH, so the match must not
  // depend on it.
  caseless.CaseSensitive = false;
  EXPECT_FALSE(TIdReplyIMAP4::HasEndWord(u"1 FETCH (UID 1)", caseless));
}

// A tag is a capital C and at least one ASCII digit, with nothing before, between or after. The
// Arabic digit in the last case guards against a digit test that follows Unicode.
TEST(ReplyIMAP4, IsCommandTag) {
  const std::pair<const char16_t*, bool> cases[] = {
      {u"C1", true},   {u"C41", true},  {u"C0", true},       {u"C", false}, {u"c1", false},
      {u"C1a", false}, {u"CC1", false}, {u"D1", false},      {u"", false},  {u"C-1", false},
      {u"C 1", false}, {u"*", false},   {u"C\u0661", false},  // a non-ASCII digit does not count
  };
  for (const auto& [word, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(String(word)));
    EXPECT_EQ(TIdReplyIMAP4::IsCommandTag(word), want);
  }
}

// Looser than the parser, which refuses "ok" in a response. A code of nothing but white space
// counts as blank and is valid, yet nothing is trimmed off a real word, so " OK" and "OK " are
// refused.
TEST(ReplyIMAP4, IsValidCodeIgnoresCaseAndAcceptsBlank) {
  const TIdReplyIMAP4 reply;
  const std::pair<const char16_t*, bool> cases[] = {
      {u"OK", true},   {u"ok", true},   {u"No", true}, {u"bad", true},   {u"preauth", true},
      {u"BYE", true},  {u"+", true},    {u"", true},   {u" \t\r", true}, {u"DONE", false},
      {u" OK", false}, {u"OK ", false}, {u"*", false}, {u"C1", false},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(String(code)));
    EXPECT_EQ(reply.IsValidCode(code), want);
  }
}

// Starts each test from a record with all four fields filled, so that clearing and keeping can be
// told apart.
class ReplyCodeProperty : public ::testing::Test {
 protected:
  void SetUp() override {
    reply.SetFormattedReply(List({u"* 3 EXISTS", u"C7 OK done"}));
    // A failed assertion in SetUp keeps the test body from running on a wrong starting record.
    ASSERT_EQ(reply.Code(), u"OK");
  }
  TIdReplyIMAP4 reply;
};

// The new value is compared with the current one before anything is cleared; otherwise setting the
// same code again would lose the tag and both lists.
TEST_F(ReplyCodeProperty, SameValueChangesNothing) {
  reply.SetCode(u"OK");
  ExpectRecord(reply, {u"OK", u"C7", {u"3 EXISTS"}, {u"done"}});
}

// The comparison is with case, so "ok" is a different value from "OK" although both are valid. It
// is stored as given. Because the other fields are emptied, a caller has to set the code before
// filling them.
TEST_F(ReplyCodeProperty, OtherValidValueClearsTheRecordFirst) {
  reply.SetCode(u"ok");
  ExpectRecord(reply, {u"ok", u"", {}, {}});
}

// The check comes before the clearing, so a refused value leaves the record whole.
TEST_F(ReplyCodeProperty, InvalidValueRaisesAndLeavesTheRecord) {
  // A code check is not a parse error.
  const Raised raised = RaisedAs<EIdException>([&] { reply.SetCode(u"DONE"); });
  // Compares the exact type: the general exception is expected here, so a handler for parse errors
  // does not catch it.
  EXPECT_EQ(raised.type, TypeName<EIdException>());
  EXPECT_EQ(raised.message, "Reply Code is not valid: DONE");
  ExpectRecord(reply, {u"OK", u"C7", {u"3 EXISTS"}, {u"done"}});
}

// Empty is valid, but it differs from the current OK and so clears the record like other new
// values.
TEST_F(ReplyCodeProperty, EmptyValueIsValidAndClears) {
  reply.SetCode(u"");
  ExpectRecord(reply, {u"", u"", {}, {}});
}

TEST_F(ReplyCodeProperty, ClearEmptiesEveryField) {
  reply.Clear();
  ExpectRecord(reply, {u"", u"", {}, {}});
}

// Building a reply gives no lines even after a successful parse: the record is only ever read from
// a server.
TEST(ReplyIMAP4, NewRecordIsEmptyAndFormatsToNothing) {
  TIdReplyIMAP4 reply;
  ExpectRecord(reply, {u"", u"", {}, {}});
  reply.SetFormattedReply(List({u"C1 OK done"}));
  EXPECT_TRUE(reply.BuildFormattedReply().Empty());
  // A line added to the returned list must not turn up in the next call.
  reply.BuildFormattedReply().Add(u"stale");
  EXPECT_TRUE(reply.BuildFormattedReply().Empty());
}

// Pins the order as well as the words, since the table is indexed by enum: stContinue has to land
// on "+".
TEST(ReplyIMAP4, StatusWordsTable) {
  const Lines want = {u"OK", u"NO", u"BAD", u"PREAUTH", u"BYE", u"+"};
  ASSERT_EQ(StatusWords.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(String(StatusWords[i]), want[i]);
  }
  EXPECT_EQ(String(StatusWords[stContinue]), u"+");
  EXPECT_TRUE(IsStatusWord(u"PREAUTH"));
  // The table lookup is with case, unlike IsValidCode, which accepts any mixture.
  EXPECT_FALSE(IsStatusWord(u"Ok"));
}

}  // namespace
