/*
 * Checks the IMAP4 response parsers with tables of server lines: FETCH data with its trailer and
 * later updates, item splitting, the word tables, the SELECT status, flag lists, STATUS, LIST,
 * SEARCH and ESEARCH. The tables mostly compare a whole record, so a field the parser should have
 * left alone is checked along with those it fills. Many tests start from a record holding stale
 * values, which shows that a parse resets it. The trailer and update tests first run
 * ParseFetchLine on a line ending in a literal, because both later calls work on the record it
 * leaves. Number errors are checked by exception type, message text and, for FETCH and SELECT
 * data, by what was already stored when the error was raised.
 */
#include "Protocols/IdIMAP4Parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Protocols/IdIMAP4Words.h"
#include "Protocols/IdReplyIMAP4.h"
#include "platform/core/IdExceptions.h"
#include "platform/mime/IdMessage.h"
#include "support/Lines.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

// The whole line record; the defaults are the values every parse starts from.
struct LineRecord {
  // Cases name just the fields that differ from these defaults, so an omitted field is still
  // compared. They match a record after Reset, not a newly constructed one, which has Complete
  // false and LiteralSize 0.
  bool untagged = false;
  String messageNumber = {};
  String command = {};
  String uid = {};
  TIdMailFlagSet flags = 0;
  bool complete = true;
  // -1 means that no literal count was read. Zero is a real result: both {0} and {NIL} give 0, and
  // only hasLiteral tells them apart.
  int32_t literalSize = -1;
  bool hasLiteral = false;
  String dataItem = {};
  String dataValue = {};
};

// Uses EXPECT throughout, so one run shows all the fields that differ. A field added to
// TIdIMAPLineStruct must be added here, in LineRecord and in Dirty, or a parse that fails to reset
// it goes unnoticed.
void ExpectLineRecord(const TIdIMAPLineStruct& ls, const LineRecord& want) {
  EXPECT_EQ(ls.IsUntagged, want.untagged);
  EXPECT_EQ(ls.MessageNumber, want.messageNumber);
  EXPECT_EQ(ls.Command, want.command);
  EXPECT_EQ(ls.UID, want.uid);
  EXPECT_EQ(ls.Flags, want.flags);
  EXPECT_EQ(ls.Complete, want.complete);
  EXPECT_EQ(ls.LiteralSize, want.literalSize);
  EXPECT_EQ(ls.HasLiteral, want.hasLiteral);
  EXPECT_EQ(ls.DataItem, want.dataItem);
  EXPECT_EQ(ls.DataValue, want.dataValue);
}

// A record that a previous parse has filled in every field, so that a parse must reset it.
TIdIMAPLineStruct Dirty() {
  TIdIMAPLineStruct ls;
  ls.IsUntagged = true;
  ls.MessageNumber = u"99";
  ls.Command = u"STORE";
  ls.UID = u"1234";
  // All six flag bits, 0x01 to 0x20, are set, so any flag that survives the next parse shows up.
  ls.Flags = 0x3F;
  // From here to the end each value differs from its reset value (Complete true, LiteralSize -1,
  // HasLiteral false, empty texts), so a skipped reset cannot pass by chance.
  ls.Complete = false;
  ls.LiteralSize = 77;
  ls.HasLiteral = true;
  ls.DataItem = u"OLD";
  ls.DataValue = u"old";
  return ls;
}

// One FETCH line with the expected command, the requested items in order of preference, the return
// value and the record. The record is given for failing cases too, since a parse that returns
// false may already have filled several fields.
struct FetchCase {
  const char* name;
  String line;
  String command;
  Lines requested;
  bool result;
  LineRecord want;
  // GoogleTest finds PrintTo by argument lookup and prints the case name in failure output instead
  // of the bytes of the struct.
  friend void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }
};

// The instantiation prefix names this suite Lines/FetchLine. The plain TEST(FetchLine, ...) cases
// further down therefore form a separate suite and do not mix two fixtures in one.
class FetchLine : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchLine, GivesResultAndRecord) {
  const FetchCase& c = GetParam();
  TIdIMAPLineStruct ls = Dirty();
  // An empty command accepts any command, otherwise the match is case-sensitive: "* 4 fetch (UID
  // 9)" against FETCH returns false with Command still empty. When the line's command is well
  // formed but not the expected one, as FETCH against STORE, the result is false although the
  // record is filled completely.
  EXPECT_EQ(ParseFetchLine(ls, c.line, c.command, List(c.requested)), c.result);
  ExpectLineRecord(ls, c.want);
}

// Bit 4, value 0x10, as the flag list table at the end of the mailbox tests pins down.
constexpr TIdMailFlagSet kSeen = FlagBit(flSeen);

// The requested order decides which item is reported, not the order in the line. In "* 1 FETCH
// (RFC822.SIZE 10 RFC822.HEADER {5}", asking for RFC822.SIZE first gives DataItem RFC822.SIZE and
// DataValue 10, yet LiteralSize stays 5 from the literal of the other item. Asking for
// rfc822.header first gives DataItem RFC822.HEADER, in the spelling of the line, and no value. A
// line ending in a literal leaves Complete false, as the closing parenthesis comes after the
// literal. Case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, FetchLine,
    ::testing::Values(
        FetchCase{"HeaderLiteral",
                  u"* 1 FETCH (RFC822.HEADER {342}",
                  u"FETCH",
                  {u"RFC822.HEADER"},
                  true,
                  {.untagged = true,
                   .messageNumber = u"1",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = 342,
                   .hasLiteral = true,
                   .dataItem = u"RFC822.HEADER"}},
        FetchCase{"FlagsUidAndLiteral",
                  u"* 12 FETCH (FLAGS (\\Seen) UID 4827 RFC822 {1024}",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true,
                   .messageNumber = u"12",
                   .command = u"FETCH",
                   .uid = u"4827",
                   .flags = kSeen,
                   .complete = false,
                   .literalSize = 1024,
                   .hasLiteral = true,
                   .dataItem = u"RFC822"}},
        FetchCase{"CompleteList",
                  u"* 12 FETCH (FLAGS (\\Seen \\Answered) RFC822.SIZE 4482)",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true,
                   .messageNumber = u"12",
                   .command = u"FETCH",
                   .flags = FlagSet({flAnswered, flSeen}),
                   .dataItem = u"RFC822.SIZE",
                   .dataValue = u"4482"}},
        FetchCase{"NilLiteral",
                  u"* 12 FETCH (RFC822 {NIL}",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true,
                   .messageNumber = u"12",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = 0,
                   .dataItem = u"RFC822"}},
        FetchCase{"NilLiteralLowerCase",
                  u"* 12 FETCH (RFC822 {nil}",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true,
                   .messageNumber = u"12",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = 0,
                   .dataItem = u"RFC822"}},
        FetchCase{"EmptyLiteral",
                  u"* 2 FETCH (RFC822 {0}",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true,
                   .messageNumber = u"2",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = 0,
                   .hasLiteral = true,
                   .dataItem = u"RFC822"}},
        FetchCase{"NegativeLiteral",
                  u"* 2 FETCH (RFC822 {-3}",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true,
                   .messageNumber = u"2",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = -3,
                   .dataItem = u"RFC822"}},
        FetchCase{"NilValue",
                  u"* 4 FETCH (BODY[] NIL)",
                  u"FETCH",
                  {u"BODY[]"},
                  true,
                  {.untagged = true,
                   .messageNumber = u"4",
                   .command = u"FETCH",
                   .dataItem = u"BODY[]",
                   .dataValue = u"NIL"}},
        FetchCase{
            "UidWithoutValue",
            u"* 4 FETCH (UID)",
            u"FETCH",
            {u"UID"},
            true,
            {.untagged = true, .messageNumber = u"4", .command = u"FETCH", .dataItem = u"UID"}},
        FetchCase{"ItemsIgnoreCase",
                  u"* 4 FETCH (rfc822.header {10}",
                  u"FETCH",
                  {u"RFC822.HEADER"},
                  true,
                  {.untagged = true,
                   .messageNumber = u"4",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = 10,
                   .hasLiteral = true,
                   .dataItem = u"rfc822.header"}},
        FetchCase{"CommandWithCase",
                  u"* 4 fetch (UID 9)",
                  u"FETCH",
                  {},
                  false,
                  {.untagged = true, .messageNumber = u"4"}},
        FetchCase{"OtherCommandExpected",
                  u"* 4 FETCH (RFC822.HEADER {10}",
                  u"STORE",
                  {u"RFC822.HEADER"},
                  false,
                  {.untagged = true,
                   .messageNumber = u"4",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = 10,
                   .hasLiteral = true,
                   .dataItem = u"RFC822.HEADER"}},
        FetchCase{"AnyCommandWhenNoneExpected",
                  u"* 3 STORE (FLAGS (\\Seen))",
                  u"",
                  {},
                  true,
                  {.untagged = true, .messageNumber = u"3", .command = u"STORE", .flags = kSeen}},
        FetchCase{"TaggedStatusLine", u"C5 OK done", u"FETCH", {}, false, {}},
        FetchCase{"NoSpaceAfterCommand",
                  u"* 3 EXPUNGE",
                  u"",
                  {},
                  false,
                  {.untagged = true, .messageNumber = u"3"}},
        FetchCase{"NoSpaceAtAll", u"*", u"", {}, false, {}},
        FetchCase{"NoSpaceAfterStar", u"  * \t", u"", {}, false, {}},
        FetchCase{"UntaggedStatus", u"* OK [ALERT] hi", u"", {}, false, {.untagged = true}},
        FetchCase{"TwoSpacesAfterStar", u"*  1 FETCH (UID 5)", u"", {}, false, {.untagged = true}},
        FetchCase{"NoListAfterCommand",
                  u"* SEARCH 2 5 7",
                  u"SEARCH",
                  {u"UID"},
                  true,
                  {.untagged = true, .command = u"SEARCH", .dataValue = u"2 5 7"}},
        FetchCase{
            "NoListFetch",
            u"* 1 FETCH UID 5",
            u"FETCH",
            {u"UID"},
            true,
            {.untagged = true, .messageNumber = u"1", .command = u"FETCH", .dataValue = u"UID 5"}},
        FetchCase{
            "NoListKeepsSpaces",
            u"* 1 FETCH  UID 5",
            u"FETCH",
            {},
            true,
            {.untagged = true, .messageNumber = u"1", .command = u"FETCH", .dataValue = u" UID 5"}},
        FetchCase{"WithoutStar",
                  u"5 FETCH (UID 7)",
                  u"FETCH",
                  {},
                  true,
                  {.messageNumber = u"5", .command = u"FETCH", .uid = u"7"}},
        FetchCase{"SignedNumber",
                  u"* -5 FETCH (UID 7)",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true, .messageNumber = u"-5", .command = u"FETCH", .uid = u"7"}},
        FetchCase{"StarWithoutNumber",
                  u"* FETCH (uid 5)",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true, .command = u"FETCH", .uid = u"5"}},
        FetchCase{"Trimmed",
                  u" \t* 1 FETCH (UID 5)\r\n",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true, .messageNumber = u"1", .command = u"FETCH", .uid = u"5"}},
        FetchCase{"EmptyList",
                  u"* 1 FETCH ()",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true, .messageNumber = u"1", .command = u"FETCH"}},
        FetchCase{
            "OpenEmptyList",
            u"* 1 FETCH (",
            u"FETCH",
            {},
            true,
            {.untagged = true, .messageNumber = u"1", .command = u"FETCH", .complete = false}},
        // UID and FLAGS count as found only when requested exactly so, and only when present.
        FetchCase{"UidRequested",
                  u"* 2 FETCH (UID 7 RFC822.SIZE 44)",
                  u"FETCH",
                  {u"UID"},
                  true,
                  {.untagged = true, .messageNumber = u"2", .command = u"FETCH", .uid = u"7"}},
        FetchCase{"UidRequestedInLowerCase",
                  u"* 2 FETCH (UID 7 RFC822.SIZE 44)",
                  u"FETCH",
                  {u"uid"},
                  false,
                  {.untagged = true, .messageNumber = u"2", .command = u"FETCH", .uid = u"7"}},
        FetchCase{"FlagsRequested",
                  u"* 2 FETCH (FLAGS (\\Seen) UID 3)",
                  u"FETCH",
                  {u"FLAGS"},
                  true,
                  {.untagged = true,
                   .messageNumber = u"2",
                   .command = u"FETCH",
                   .uid = u"3",
                   .flags = kSeen}},
        FetchCase{
            "FlagsWithoutValue",
            u"* 2 FETCH (FLAGS)",
            u"FETCH",
            {u"FLAGS"},
            true,
            {.untagged = true, .messageNumber = u"2", .command = u"FETCH", .dataItem = u"FLAGS"}},
        FetchCase{"RequestedMissing",
                  u"* 1 FETCH (UID 4 RFC822.SIZE 5)",
                  u"FETCH",
                  {u"RFC822.HEADER"},
                  false,
                  {.untagged = true, .messageNumber = u"1", .command = u"FETCH", .uid = u"4"}},
        // The requested items are tried in their order, each first against DataItem.
        FetchCase{"FirstRequestedWins",
                  u"* 1 FETCH (RFC822.SIZE 10 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
                  u"ENVELOPE x)",
                  u"FETCH",
                  {u"BODY", u"INTERNALDATE", u"ENVELOPE"},
                  true,
                  {.untagged = true,
                   .messageNumber = u"1",
                   .command = u"FETCH",
                   .dataItem = u"INTERNALDATE",
                   .dataValue = u"17-Jul-1996 02:44:25 -0700"}},
        FetchCase{"EarlierRequestFoundLater",
                  u"* 1 FETCH (INTERNALDATE d ENVELOPE e)",
                  u"FETCH",
                  {u"ENVELOPE", u"INTERNALDATE"},
                  true,
                  {.untagged = true,
                   .messageNumber = u"1",
                   .command = u"FETCH",
                   .dataItem = u"ENVELOPE",
                   .dataValue = u"e"}},
        FetchCase{"RemainingItemBeforeLiteralItem",
                  u"* 1 FETCH (RFC822.SIZE 10 RFC822.HEADER {5}",
                  u"FETCH",
                  {u"RFC822.SIZE", u"RFC822.HEADER"},
                  true,
                  {.untagged = true,
                   .messageNumber = u"1",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = 5,
                   .hasLiteral = true,
                   .dataItem = u"RFC822.SIZE",
                   .dataValue = u"10"}},
        FetchCase{"LiteralItemBeforeRemainingItem",
                  u"* 1 FETCH (RFC822.SIZE 10 RFC822.HEADER {5}",
                  u"FETCH",
                  {u"rfc822.header", u"RFC822.SIZE"},
                  true,
                  {.untagged = true,
                   .messageNumber = u"1",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = 5,
                   .hasLiteral = true,
                   .dataItem = u"RFC822.HEADER"}},
        FetchCase{"FirstOfDuplicateItems",
                  u"* 1 FETCH (A 1 a 2)",
                  u"FETCH",
                  {u"NONE", u"a"},
                  true,
                  {.untagged = true,
                   .messageNumber = u"1",
                   .command = u"FETCH",
                   .dataItem = u"A",
                   .dataValue = u"1"}},
        FetchCase{
            "RequestedItemLast",
            u"* 1 FETCH (RFC822.SIZE BODY)",
            u"FETCH",
            {u"BODY"},
            true,
            {.untagged = true, .messageNumber = u"1", .command = u"FETCH", .dataItem = u"BODY"}},
        // Only the space separates items, so a section with a field list splits apart.
        FetchCase{"SectionWithFieldList",
                  u"* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {20}",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true,
                   .messageNumber = u"1",
                   .command = u"FETCH",
                   .complete = false,
                   .literalSize = 20,
                   .hasLiteral = true,
                   .dataItem = u"]"}},
        FetchCase{"UidValueIsTheNextItem",
                  u"* 1 FETCH (UID (1 2) X)",
                  u"FETCH",
                  {},
                  true,
                  {.untagged = true, .messageNumber = u"1", .command = u"FETCH", .uid = u"1 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A count that is neither NIL nor an integer raises instead of returning false. The three cases
// are trailing letters, an empty count, and 99999999999, which is past the 32-bit maximum of
// 2147483647.
TEST(FetchLine, BadLiteralCountRaisesConversionError) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"* 1 FETCH (RFC822 {12a}", u"''12a'' is not a valid integer value"},
      {u"* 1 FETCH (RFC822 {}", u"'''' is not a valid integer value"},
      {u"* 1 FETCH (RFC822 {99999999999}", u"''99999999999'' is not a valid integer value"},
  };
  for (const auto& [line, message] : cases) {
    // All the lines run inside one test, so the trace is what tells which of them failed.
    SCOPED_TRACE(testing::PrintToString(String(line)));
    TIdIMAPLineStruct ls = Dirty();
    // The init capture copies the structured binding into an ordinary variable, since not every
    // compiler lets a lambda capture a binding directly. The record is captured by reference
    // because it is inspected after the exception.
    EXPECT_EQ(RaisedText<EConvertError>(
                  [&ls, text = line] { ParseFetchLine(ls, text, u"FETCH", TStringList{}); }),
              message);
    // What the steps before the literal set stays.
    ExpectLineRecord(
        ls, {.untagged = true, .messageNumber = u"1", .command = u"FETCH", .complete = false});
  }
}

// Uses one record for two messages, as a caller looping over a response would. If flags or UID
// were merely overwritten when present, message 2 would inherit \Deleted, \Seen and UID 4 from
// message 1.
TEST(FetchLine, LaterLineWithoutFlagsLeavesFlagsEmpty) {
  TIdIMAPLineStruct ls;
  // These are assertions that end the test, because the later checks prove nothing unless the
  // first parse really stored something to be cleared.
  ASSERT_TRUE(ParseFetchLine(ls, u"* 1 FETCH (FLAGS (\\Seen \\Deleted) UID 4)", u"FETCH", {}));
  ASSERT_EQ(ls.Flags, FlagSet({flDeleted, flSeen}));
  ASSERT_TRUE(ParseFetchLine(ls, u"* 2 FETCH (RFC822.HEADER {5}", u"FETCH", {}));
  EXPECT_EQ(ls.Flags, 0);
  EXPECT_EQ(ls.UID, u"");
}

// Checks that order of preference holds over a long request of 1001 items. X-ITEM999 stands last
// in the line but ahead of rfc822.size in the request, so it is the one reported, with value 7.
TEST(FetchLine, ManyRequestedItems) {
  Lines requested;
  for (int i = 0; i < 1000; ++i) {
    requested.push_back(u"X-ITEM" + IntToStr(i));
  }
  // Added after the numbered items, so it has the lowest preference. It also matches an item in
  // the line, which makes the choice between the two visible.
  requested.push_back(u"rfc822.size");
  TIdIMAPLineStruct ls;
  EXPECT_TRUE(ParseFetchLine(ls, u"* 9 FETCH (X-OTHER 1 RFC822.SIZE 44 X-ITEM999 7)", u"FETCH",
                             List(requested)));
  EXPECT_EQ(ls.DataItem, u"X-ITEM999");
  EXPECT_EQ(ls.DataValue, u"7");
}

// Construction and Reset give different records: a new one has Complete false and LiteralSize 0, a
// reset one true and -1. Code that needs the starting state of a parse must call Reset and not
// rely on a fresh object.
TEST(LineStruct, NewRecordAndReset) {
  TIdIMAPLineStruct ls;
  EXPECT_FALSE(ls.Complete);
  EXPECT_EQ(ls.LiteralSize, 0);
  ls = Dirty();
  ls.Reset();
  ExpectLineRecord(ls, {});
}

// Text that follows a literal, with the UID and flags the record should hold afterwards. Where the
// text carries no usable value, the expected one is that of the starting line: UID 1 and
// \Answered.
struct TrailerCase {
  const char* name;
  String text;
  String uid;
  TIdMailFlagSet flags;
  friend void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }
};

class FetchTrailer : public ::testing::TestWithParam<TrailerCase> {};

// A FETCH list goes on after the octets of its literal, and the rest arrives as separate text. The
// whole record is compared, so that reading the trailer cannot disturb the message number, the
// literal or the data item found before it.
TEST_P(FetchTrailer, SetsOnlyUidAndFlags) {
  TIdIMAPLineStruct ls;
  // Leaves UID 1, \Answered, DataItem RFC822 and an announced literal of 5, with Complete false
  // because the list is still open. The cases depend on these values, so a failure here ends the
  // test.
  ASSERT_TRUE(ParseFetchLine(ls, u"* 3 FETCH (UID 1 FLAGS (\\Answered) RFC822 {5}", u"FETCH",
                             List({u"RFC822"})));
  ParseFetchTrailer(ls, GetParam().text);
  ExpectLineRecord(ls, {.untagged = true,
                        .messageNumber = u"3",
                        .command = u"FETCH",
                        .uid = GetParam().uid,
                        .flags = GetParam().flags,
                        .complete = false,
                        .literalSize = 5,
                        .hasLiteral = true,
                        .dataItem = u"RFC822"});
}

// The flags of the starting line. A case that expects this value says that its trailer did not
// replace them.
constexpr TIdMailFlagSet kAnswered = FlagBit(flAnswered);

// The last parenthesis of a trailer closes the list opened before the literal: " UID 77 FLAGS
// (\Seen))" has one for the flags and one for the FETCH list. A missing value and an empty value
// differ. "FLAGS" alone keeps \Answered, while "flags ()" replaces it with the empty set, because
// the server states that no flags are set. Surplus closing parentheses and items other than UID
// and FLAGS are passed over.
INSTANTIATE_TEST_SUITE_P(
    Texts, FetchTrailer,
    ::testing::Values(TrailerCase{"UidAndFlags", u" UID 77 FLAGS (\\Seen))", u"77", kSeen},
                      TrailerCase{"CloseOnly", u")", u"1", kAnswered},
                      TrailerCase{"Empty", u"", u"1", kAnswered},
                      TrailerCase{"FlagsWithoutValue", u"FLAGS", u"1", kAnswered},
                      TrailerCase{"UidWithoutValue", u" UID)", u"1", kAnswered},
                      TrailerCase{"LeadingClose", u") UID 5", u"5", kAnswered},
                      TrailerCase{"TwoCloses", u" ) ) ", u"1", kAnswered},
                      TrailerCase{"EmptyFlagsReplace", u"uid 8 flags ())", u"8", 0},
                      TrailerCase{"FlagsFirst", u" FLAGS (\\Deleted \\Seen) UID 9)", u"9",
                                  FlagSet({flDeleted, flSeen})},
                      TrailerCase{"OtherItems", u" BODY[TEXT] {5} UID 3)", u"3", kAnswered}),
    [](const auto& info) { return std::string(info.param.name); });

// Another FETCH line of the same response brings UID and flags up to date: only a FETCH data
// line for the same message counts, and only the values it carries before any literal.
TEST(FetchUpdate, MergesUidAndFlagsOfTheSameMessage) {
  // merged says that the line is a FETCH list for the wanted message, not that anything changed:
  // "3 FETCH (RFC822.SIZE 44)" gives true and leaves both values alone. Numbers are compared by
  // value, so "03" is message 3, and the leading star may be present or absent. In "3 FETCH
  // (BODY[] {12} FLAGS (\Deleted) UID 8)" both values stand after a literal, so neither is taken.
  const struct {
    const char16_t* line;
    bool merged;
    String uid;
    TIdMailFlagSet flags;
  } cases[] = {
      {u"3 FETCH (FLAGS (\\Seen \\Recent))", true, u"1", FlagSet({flSeen, flRecent})},
      {u"* 3 FETCH (UID 9 FLAGS ())", true, u"9", 0},
      {u"  3 FETCH (FLAGS (\\Deleted) UID 12)  ", true, u"12", FlagBit(flDeleted)},
      {u"03 FETCH (uid 5)", true, u"5", kAnswered},
      {u"3 FETCH (RFC822.SIZE 44)", true, u"1", kAnswered},
      {u"3 FETCH (FLAGS)", true, u"1", kAnswered},
      {u"3 FETCH (FLAGS (\\Draft) BODY[] {12}", true, u"1", FlagBit(flDraft)},
      {u"3 FETCH (BODY[] {12} FLAGS (\\Deleted) UID 8)", true, u"1", kAnswered},
      {u"4 FETCH (FLAGS (\\Seen))", false, u"1", kAnswered},
      {u"3 STORE (FLAGS (\\Seen))", false, u"1", kAnswered},
      {u"3 fetch (FLAGS (\\Seen))", false, u"1", kAnswered},
      {u"3 FETCH FLAGS (\\Seen)", false, u"1", kAnswered},
      {u"3 EXPUNGE", false, u"1", kAnswered},
      {u"FETCH (FLAGS (\\Seen))", false, u"1", kAnswered},
      {u"C5 OK done", false, u"1", kAnswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(String(c.line)));
    // A new record for each case, since merged values would otherwise carry over into the next
    // one.
    TIdIMAPLineStruct ls;
    ASSERT_TRUE(ParseFetchLine(ls, u"* 3 FETCH (UID 1 FLAGS (\\Answered) RFC822 {5}", u"FETCH",
                               List({u"RFC822"})));
    // The last argument is the number of the message the record belongs to. Without that test, "4
    // FETCH (FLAGS (\Seen))" would give message 3 the flags of message 4.
    EXPECT_EQ(MergeFetchUpdate(ls, c.line, 3), c.merged);
    // The literal size must stay 5 even when the update line announces its own {12}. The caller
    // may still have the first literal to read, and its length comes from this record.
    ExpectLineRecord(ls, {.untagged = true,
                          .messageNumber = u"3",
                          .command = u"FETCH",
                          .uid = c.uid,
                          .flags = c.flags,
                          .complete = false,
                          .literalSize = 5,
                          .hasLiteral = true,
                          .dataItem = u"RFC822"});
  }
}

// Splits at spaces and removes one level of enclosing parentheses or quotes, so nested lists stay
// as text: "X (a (b c) d) Y" gives X, "a (b c) d" and Y. A list that is never closed runs to the
// end of the text and loses the one parenthesis found there, so "(a (b)" gives "a (b". An unclosed
// quoted string keeps it: "\"a)" gives "a)".
TEST(SplitResponseItems, Items) {
  struct Case {
    String text;
    Lines want;
  };
  // In the first case the space inside the section cuts it into "BODY[HEADER.FIELDS" and the list
  // content FROM. The bracket after the list then begins a new word, which is why "]" is an item
  // of its own.
  const Case cases[] = {
      {u"FLAGS (\\Seen \\Deleted) BODY[HEADER.FIELDS (FROM)] {5}",
       {u"FLAGS", u"\\Seen \\Deleted", u"BODY[HEADER.FIELDS", u"FROM", u"]", u"{5}"}},
      {u"X (a (b c) d) Y", {u"X", u"a (b c) d", u"Y"}},
      {u"(a (b)", {u"a (b"}},
      {u"(a (b c)", {u"a (b c"}},
      {u"(abc", {u"abc"}},
      {u"", {}},
      {u" \t ", {}},
      {u"  x  ", {u"x"}},
      {u"UID 5 FLAGS (\\Seen)", {u"UID", u"5", u"FLAGS", u"\\Seen"}},
      // Quotes inside a list keep the list open and stay in its text.
      {u"(a \")\" b) c", {u"a \")\" b", u"c"}},
      {u"(a \"b)", {u"a \"b"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"\"abc", {u"abc"}},
      {u"\"a)", {u"a)"}},
      {u"\"\" ()", {u"", u""}},
      {u"\"a\\\"b\"", {u"a\\", u"b\""}},  // no escape character
      {u"a\"b c", {u"a\"b", u"c"}},       // quotes and parentheses in a word are plain
      {u"a(b) c", {u"a(b)", u"c"}},
      {u"(a)(b)\"c\"d", {u"a", u"b", u"c", u"d"}},
      {u"a\tb  c", {u"a\tb", u"c"}},  // only the space separates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The stale entry shows that the function clears the list instead of appending to it.
    TStringList items = List({u"stale"});
    SplitResponseItems(c.text, items);
    // Compares the complete list, so empty items count as well: an empty quoted string and an
    // empty list give two empty items, while blank text gives none.
    EXPECT_EQ(items.Items(), c.want);
  }
}

// The tables are indexed by enumeration constants such as cmdLOGIN, so position matters as much as
// spelling. Inserting or moving a word would make the later constants name the wrong command, and
// these comparisons catch that.
TEST(Words, Tables) {
  const Lines commands = {u"CAPABILITY", u"NOOP",        u"LOGOUT", u"AUTHENTICATE", u"LOGIN",
                          u"SELECT",     u"EXAMINE",     u"CREATE", u"DELETE",       u"RENAME",
                          u"SUBSCRIBE",  u"UNSUBSCRIBE", u"LIST",   u"LSUB",         u"STATUS",
                          u"APPEND",     u"CHECK",       u"CLOSE",  u"EXPUNGE",      u"SEARCH",
                          u"FETCH",      u"STORE",       u"COPY",   u"UID",          u"X"};
  // Must end the test on a mismatch, since the loop below indexes CommandWords up to the size of
  // the expected list.
  ASSERT_EQ(CommandWords.size(), commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(String(CommandWords[i]), commands[i]);
  }
  // Ties the constants to their positions: LOGIN is at index 4 and X at index 24, the last one.
  EXPECT_EQ(String(CommandWords[cmdLOGIN]), u"LOGIN");
  EXPECT_EQ(String(CommandWords[cmdX]), u"X");
  // Two of these entries are not plain words: one keeps its %s markers unexpanded, and BODY.PEEK[]
  // carries its empty brackets.
  const Lines fetchItems = {u"ALL",           u"BODY",         u"BODY[%s]<%s>", u"BODY.PEEK[]",
                            u"BODYSTRUCTURE", u"ENVELOPE",     u"FAST",         u"FLAGS",
                            u"FULL",          u"INTERNALDATE", u"RFC822",       u"RFC822.HEADER",
                            u"RFC822.SIZE",   u"RFC822.TEXT",  u"HEADER",       u"UID"};
  ASSERT_EQ(FetchDataItems.size(), fetchItems.size());
  for (size_t i = 0; i < fetchItems.size(); ++i) {
    EXPECT_EQ(String(FetchDataItems[i]), fetchItems[i]);
  }
  EXPECT_EQ(String(FetchDataItems[fdBodyPeek]), u"BODY.PEEK[]");
  // Size, first entry and last entry are checked here, which shows a lost or added key but not a
  // swap in the middle.
  EXPECT_EQ(SearchKeys.size(), 35u);
  EXPECT_EQ(String(SearchKeys[0]), u"ALL");
  EXPECT_EQ(String(SearchKeys[34]), u"UNSEEN");
  EXPECT_EQ(String(StoreDataItems[5]), u"-FLAGS.SILENT");
  EXPECT_EQ(String(StatusDataItems[4]), u"UNSEEN");
}

}  // namespace

// --- Mailbox status and flag lists ---------------------------------------------------------------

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
  // Read-only is also what a cleared record has, so expecting it does not by itself prove that a
  // line set it. The case LastAccessModeWins therefore sends a read-write line first.
  TIdMailBoxAccessMode accessMode = amReadOnly;
  // Not part of the mailbox record. The fixture collects the alerts through the handler, in the
  // order they are reported.
  Lines alerts = {};
};

// GoogleTest builds a new fixture for each test, so mailbox and alerts start empty. Within one
// test a second Parse clears the mailbox again but keeps adding to alerts.
class MailboxStatus : public ::testing::Test {
 protected:
  // Parses lines into mailbox, collecting alerts; gives the conversion error, if one was raised.
  std::optional<String> Parse(const Lines& lines) {
    // The optional is empty when nothing was raised, so ASSERT_FALSE(Parse(...)) reads as "no
    // error". Just EConvertError is asked for here; tests about other exceptions call the parser
    // directly.
    return RaisedText<EConvertError>([&] {
      ParseMailboxStatus(mailbox, List(lines),
                         [this](const String& text) { alerts.push_back(text); });
    });
  }

  // Alerts are compared together with the record, so a case that does not mention any also asserts
  // that the handler was not called. MailboxName and Messages are not covered here and need their
  // own checks.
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
  // Runs real reply handling in front of the parser, because which lines survive it decides what
  // the parser ever sees. The table cases further down skip this step and hand over lines without
  // the leading star.
  TIdReplyIMAP4 reply;
  reply.SetFormattedReply(List(response));
  // Drops the lines whose key word is not in this list. Its entries have to agree with the words
  // used for SELECT, or these tests would check a different selection from the real exchange.
  reply.SeparateUnmatchedLines(
      List({u"FLAGS", u"OK", u"EXISTS", u"RECENT", u"[READ-WRITE]", u"[ALERT]"}));
  return reply.Text().Items();
}

// Holds untagged lines only. Each test adds its own completion line, and an access mode line where
// it needs one, to a copy.
const Lines kSelectResponse = {
    u"* 17 EXISTS",
    u"* 2 RECENT",
    u"* OK [UNSEEN 8] Message 8 is first unseen",
    u"* OK [UIDVALIDITY 901] UIDs valid",
    u"* OK [UIDNEXT 431] Predicted next UID",
    u"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)",
    u"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited",
};

// Runs a complete SELECT answer through both steps. PERMANENTFLAGS lists \Deleted, \Seen and \*,
// and the expected set has two flags because \* matches no known flag and is ignored.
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

// Both passes use the same mailbox, and the read-write case comes first. The second pass thus
// starts from a read-write record and has to end up read-only.
TEST_F(MailboxStatus, AccessModeFromUntaggedLine) {
  const std::pair<const char16_t*, TIdMailBoxAccessMode> cases[] = {
      {u"* OK [READ-WRITE] ok", amReadWrite},
      {u"* OK [READ-ONLY] ok", amReadOnly},
  };
  for (const auto& [line, mode] : cases) {
    SCOPED_TRACE(testing::PrintToString(String(line)));
    Lines response = kSelectResponse;
    // Goes before the tagged line, since the tagged completion ends the response and is not handed
    // on as data.
    response.push_back(line);
    response.push_back(u"C3 OK done");
    ASSERT_FALSE(Parse(SelectData(response)));
    EXPECT_EQ(mailbox.AccessMode, mode);
    EXPECT_EQ(mailbox.TotalMessageCount, 17);
  }
}

// The parser itself would report an alert for "NO [ALERT] quota", as the case TwoAlerts shows with
// a NO line. It is the selection in SelectData that keeps this line away from it.
TEST_F(MailboxStatus, LinesTheExchangeDoesNotPassAreNotSeen) {
  // Lower-case EXISTS and NO [ALERT] are not among SELECT's end words.
  ASSERT_FALSE(Parse(SelectData({u"* 17 exists", u"* NO [ALERT] quota", u"C3 OK done"})));
  ExpectStatus({});
}

// Lines given straight to the parser, without the selection made by SelectData, and the complete
// record expected from them.
struct MailboxStatusCase {
  const char* name;
  Lines lines;
  Status want;
  friend void PrintTo(const MailboxStatusCase& c, std::ostream* os) { *os << c.name; }
};

// MailboxStatus already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class MailboxStatusLines : public MailboxStatus,
                           public ::testing::WithParamInterface<MailboxStatusCase> {};

TEST_P(MailboxStatusLines, FillsTheRecord) {
  const std::optional<String> error = Parse(GetParam().lines);
  // The streamed part is evaluated only when the assertion fails, which is when error holds a
  // value, so the dereference is valid.
  ASSERT_FALSE(error) << testing::PrintToString(*error);
  ExpectStatus(GetParam().want);
}

// Counts are converted to integers, but UIDVALIDITY and UIDNEXT stay text: 3857529045 is past the
// signed 32-bit maximum and would raise if treated like a count, and "0431" keeps its zero. The
// value is the trimmed text up to the closing bracket. Without that bracket it is empty, which a
// text field accepts. The tests on a line run in a fixed order and stop at the first match, so "OK
// [UNSEEN 3] [READ-WRITE]" sets the unseen message and leaves the access mode alone.
INSTANTIATE_TEST_SUITE_P(
    Tests, MailboxStatusLines,
    ::testing::Values(
        MailboxStatusCase{"NoLines", {}, {}},
        MailboxStatusCase{"NoExistsLine",
                          {u"2 RECENT", u"FLAGS (\\Seen)"},
                          {.recent = 2, .flags = FlagSet({flSeen})}},
        MailboxStatusCase{"LaterExistsWins", {u"17 EXISTS", u"20 EXISTS"}, {.total = 20}},
        MailboxStatusCase{"SignedCounts", {u"-1 EXISTS", u"+3 RECENT"}, {.total = -1, .recent = 3}},
        MailboxStatusCase{
            "UnmatchedLinesIgnored", {u"CAPABILITY IMAP4rev1", u"OK done", u"17 exists"}, {}},
        MailboxStatusCase{"UIDsAreKeptAsText",
                          {u"OK [UIDVALIDITY 3857529045] x", u"OK [UIDNEXT  0431 ] y"},
                          {.uidValidity = u"3857529045", .uidNext = u"0431"}},
        MailboxStatusCase{"UIDNextWithoutBracketIsEmpty", {u"OK [UIDNEXT 431"}, {}},
        MailboxStatusCase{"UnseenTrimmed", {u"OK [UNSEEN  12 ] x"}, {.firstUnseen = 12}},
        MailboxStatusCase{
            "ReadWriteIgnoresCase", {u"OK [READ-write] ok"}, {.accessMode = amReadWrite}},
        MailboxStatusCase{
            "ReadWriteTrimmed", {u"OK [READ- WRITE ] ok"}, {.accessMode = amReadWrite}},
        MailboxStatusCase{"ReadOtherWord", {u"OK [READ-WRITEX] ok"}, {}},
        MailboxStatusCase{"ReadWithoutBracket", {u"OK [READ-WRITE"}, {}},
        MailboxStatusCase{"LastAccessModeWins", {u"OK [READ-WRITE] a", u"OK [READ-ONLY] b"}, {}},
        MailboxStatusCase{"EmptyFlagList", {u"FLAGS ()"}, {}},
        MailboxStatusCase{"FlagWordsIgnoreCase",
                          {u"FLAGS (\\SEEN \\draft)"},
                          {.flags = FlagSet({flDraft, flSeen})}},
        MailboxStatusCase{"FlagListWithoutParenthesis",
                          {u"\\Draft FLAGS \\Seen) \\Answered"},
                          {.flags = FlagSet({flDraft, flSeen})}},
        MailboxStatusCase{"FlagListNotClosed", {u"FLAGS (\\Seen \\Draft"}, {}},
        // PERMANENTFLAGS contains "FLAGS " too; its own test comes first.
        MailboxStatusCase{"PermanentFlagsOnly",
                          {u"OK [PERMANENTFLAGS (\\Deleted \\*)] Limited"},
                          {.permanentFlags = FlagSet({flDeleted})}},
        MailboxStatusCase{"Alert",
                          {u"OK [ALERT] System going down at noon"},
                          {.alerts = {u"System going down at noon"}}},
        MailboxStatusCase{
            "AlertTrimmed", {u"OK [ALERT]\t  two  words \t"}, {.alerts = {u"two  words"}}},
        MailboxStatusCase{"EmptyAlert", {u"OK [ALERT]", u"OK [ALERT]    "}, {}},
        MailboxStatusCase{
            "TwoAlerts", {u"OK [ALERT] a", u"NO [ALERT] b"}, {.alerts = {u"a", u"b"}}},
        // Only the first test a line matches applies.
        MailboxStatusCase{"AlertMentioningFlags",
                          {u"OK [ALERT] FLAGS (\\Seen) were reset"},
                          {.flags = FlagSet({flSeen})}},
        MailboxStatusCase{
            "UnseenMentioningReadWrite", {u"OK [UNSEEN 3] [READ-WRITE]"}, {.firstUnseen = 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines of which one carries a bad number, the exact error text, and the record as it stands when
// the error is raised.
struct BadNumberCase {
  const char* name;
  Lines lines;
  const char16_t* message;
  Status left;  // what the lines before the bad one set
  friend void PrintTo(const BadNumberCase& c, std::ostream* os) { *os << c.name; }
};

class MailboxStatusBadNumber : public MailboxStatus,
                               public ::testing::WithParamInterface<BadNumberCase> {};

// An error does not roll back what earlier lines stored, and later lines are not read. With "5
// EXISTS", then a bad line, then "3 RECENT", the total stays 5 and recent stays 0, so after an
// error the record must be treated as partly filled.
TEST_P(MailboxStatusBadNumber, RaisesConversionErrorAndStops) {
  const std::optional<String> error = Parse(GetParam().lines);
  // Has to end the test when no error was raised, since the next line dereferences the optional.
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, GetParam().message);
  ExpectStatus(GetParam().left);
}

// The number is all the text in front of EXISTS or RECENT, and those tests come before the
// bracketed codes. "OK [ALERT] Mailbox EXISTS soon" is therefore taken as a count, and converting
// "OK [ALERT] Mailbox" raises instead of reporting an alert. "OK [UNSEEN 5] 3 RECENT" fails in the
// same way. An UNSEEN code without its bracket gives empty text, which is an error here because
// the field is a number. 2147483648 is one more than a signed 32-bit count can hold.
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

// The two ends of the signed 32-bit range still convert. One step further, 2147483648, is among
// the errors above.
TEST_F(MailboxStatus, ExtremeCountsConvert) {
  ASSERT_FALSE(Parse({u"2147483647 EXISTS", u"-2147483648 RECENT"}));
  EXPECT_EQ(mailbox.TotalMessageCount, 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would give a value of a wider type.
  EXPECT_EQ(mailbox.RecentMessageCount, -2147483647 - 1);
}

// The handler runs in the middle of the parse, not after it: it sees the total of 4 from the line
// before the alert, while the final total is 9. A handler must not take the record it can see as
// complete.
TEST_F(MailboxStatus, AlertSeesTheRecordAsFilledSoFar) {
  Lines seen;
  // Calls the parser directly because the handler here has to read the mailbox, which the one in
  // Parse does not do.
  ParseMailboxStatus(mailbox, List({u"4 EXISTS", u"OK [ALERT] now", u"9 EXISTS"}),
                     [&](const String& text) {
                       seen.push_back(text + u" at " + IntToStr(mailbox.TotalMessageCount));
                     });
  EXPECT_EQ(seen, Lines{u"now at 4"});
  EXPECT_EQ(mailbox.TotalMessageCount, 9);
}

// With an empty handler the alert is dropped, and the lines after it are still read, as the total
// of 3 shows.
TEST_F(MailboxStatus, NoAlertHandlerIsFine) {
  ParseMailboxStatus(mailbox, List({u"OK [ALERT] nobody listens", u"3 EXISTS"}), {});
  EXPECT_EQ(mailbox.TotalMessageCount, 3);
}

// An exception from the handler passes through the parser unchanged. The total of 4 set before the
// alert stays, and the RECENT line after it is never reached, so recent is still 0.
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

// Fills fields that the one parsed line does not touch, to prove that they are cleared anyway. The
// name goes as well, so a caller who wants to keep a mailbox name has to store it again after the
// parse.
TEST_F(MailboxStatus, ClearsTheRecordFirst) {
  mailbox.MailboxName = u"Old";
  mailbox.TotalMessageCount = 99;
  mailbox.UIDNext = u"7";
  mailbox.Flags = FlagSet({flSeen});
  mailbox.AccessMode = amReadWrite;
  // One message in the list makes the final count of 0 meaningful.
  mailbox.Messages->Add();
  ASSERT_FALSE(Parse({u"2 RECENT"}));
  ExpectStatus({.recent = 2});
  EXPECT_EQ(mailbox.MailboxName, u"");
  EXPECT_EQ(mailbox.Messages->Count(), 0);
}

// Flags combine by OR, so \Deleted (0x04) and \Seen (0x10) give 0x14, and a repeated word changes
// nothing. Words are compared whole and without regard to case, and unknown ones such as \* or
// $Forwarded are skipped without an error. The enclosing parentheses must be removed beforehand:
// "(\Seen)" is a single unknown word and gives 0.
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

}  // namespace

// --- STATUS and SEARCH data --------------------------------------------------------------------

namespace {

// One STATUS line with the result, the name and the five figures expected from it.
struct StatusCase {
  const char16_t* line;
  bool parses;
  const char16_t* name;
  // -1 stands for an item that is absent or whose value is not a number, which keeps it apart from
  // a reported 0.
  int64_t messages, recent, uidNext, uidValidity, unseen;
};

// A mailbox name may come as a plain word, a quoted string or a literal, and the item list starts
// only after it. In "{7}\r\nA (B) C (MESSAGES 4)" the count covers the seven characters "A (B) C",
// so the parenthesis inside the name is not mistaken for the start of the list. A count longer
// than the remaining text, such as {99}, makes the parse fail.
TEST(StatusData, ParsesNamesOfEveryFormAndItemsInAnyOrder) {
  const StatusCase cases[] = {
      {u"STATUS Work (MESSAGES 2 UIDNEXT 3 UNSEEN 2)", true, u"Work", 2, -1, 3, -1, 2},
      {u"STATUS INBOX (UNSEEN 0 RECENT 1 UIDVALIDITY 1797869709 MESSAGES 7 UIDNEXT 8)", true,
       u"INBOX", 7, 1, 8, 1797869709, 0},
      {u"STATUS \"My \\\"Mail\\\\\" (MESSAGES 1)", true, u"My \"Mail\\", 1, -1, -1, -1, -1},
      {u"STATUS {7}\r\nA (B) C (MESSAGES 4)", true, u"A (B) C", 4, -1, -1, -1, -1},
      {u"STATUS &AOQ-rger (messages 5 unseen 1)", true, u"&AOQ-rger", 5, -1, -1, -1, 1},
      // Items not asked for are passed over, values of every width taken.
      {u"STATUS Work (MESSAGES 0 UIDNEXT 1 HIGHESTMODSEQ 18446744073709551 UNSEEN 0 SIZE 9)", true,
       u"Work", 0, -1, 1, -1, 0},
      {u"STATUS Work ()", true, u"Work", -1, -1, -1, -1, -1},
      {u"STATUS Work (MESSAGES x UNSEEN)", true, u"Work", -1, -1, -1, -1, -1},
      // Other shapes.
      {u"STATUS Work", false, u"Work", -1, -1, -1, -1, -1},
      {u"STATUS Work (MESSAGES 2", false, u"Work", -1, -1, -1, -1, -1},
      {u"STATUS \"Work (MESSAGES 2)", false, u"", -1, -1, -1, -1, -1},
      {u"STATUS {99}\r\nWork (MESSAGES 2)", false, u"", -1, -1, -1, -1, -1},
      {u"STATUS ", false, u"", -1, -1, -1, -1, -1},
      {u"status Work (MESSAGES 2)", false, u"", -1, -1, -1, -1, -1},
      {u"3 EXISTS", false, u"", -1, -1, -1, -1, -1},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.line));
    String name;
    TIdIMAP4MailboxStatus status;
    status.Messages = 77;  // a parse starts afresh
    EXPECT_EQ(ParseStatusData(c.line, name, status), c.parses);
    // The name is compared only after success. When the parse returns false its content is left
    // open, so callers should not use it.
    if (c.parses) {
      EXPECT_EQ(name, String(c.name));
    }
    EXPECT_EQ(status.Messages, c.parses ? c.messages : -1);
    EXPECT_EQ(status.Recent, c.recent);
    EXPECT_EQ(status.UIDNext, c.uidNext);
    EXPECT_EQ(status.UIDValidity, c.uidValidity);
    EXPECT_EQ(status.Unseen, c.unseen);
  }
}

// One LIST line with the record expected from it. Failing cases expect empty texts, no attributes
// and selectable true, which is the state of a cleared record.
struct ListCase {
  const char16_t* line;
  bool parses;
  const char16_t* name;
  const char16_t* delimiter;
  // Kept in the order and spelling of the line, so \noselect stays in lower case here even though
  // it is recognised without regard to case.
  std::vector<String> attributes;
  bool selectable;
};

// Escapes are undone in quoted strings, so a delimiter sent as a quoted pair of backslashes
// becomes a single backslash, and NIL gives an empty delimiter. A literal is taken by length: {8}
// covers A, CR, LF, B, ESC, [, 2 and J, so line breaks and control characters reach the name
// unchanged. Whoever displays such a name has to deal with them.
TEST(ListData, ParsesNamesOfEveryFormDelimitersAndAttributes) {
  const ListCase cases[] = {
      {u"LIST (\\HasNoChildren) \".\" INBOX.Archive",
       true,
       u"INBOX.Archive",
       u".",
       {u"\\HasNoChildren"},
       true},
      {u"LIST () \"/\" INBOX", true, u"INBOX", u"/", {}, true},
      {u"LIST (\\HasChildren \\Marked) \"/\" \"Work Mail\"",
       true,
       u"Work Mail",
       u"/",
       {u"\\HasChildren", u"\\Marked"},
       true},
      // Escapes in the quoted name and in the delimiter; a literal keeps what the grammar forbids
      // in a quoted string.
      {u"LIST () \"\\\\\" \"My \\\"Mail\\\\\"", true, u"My \"Mail\\", u"\\", {}, true},
      {u"LIST () \"\\\"\" A", true, u"A", u"\"", {}, true},
      {u"LIST () \".\" {8}\r\nA\r\nB\x1b[2J", true, u"A\r\nB\x1b[2J", u".", {}, true},
      // A flat name (NIL delimiter, in any case); the name still in modified UTF-7.
      {u"LIST (\\Noinferiors) NIL &AOQ-rger", true, u"&AOQ-rger", u"", {u"\\Noinferiors"}, true},
      {u"LIST () nil Flat", true, u"Flat", u"", {}, true},
      // Names that only stand in the hierarchy, the attribute in any case.
      {u"LIST (\\Noselect \\HasChildren) \"/\" Archive",
       true,
       u"Archive",
       u"/",
       {u"\\Noselect", u"\\HasChildren"},
       false},
      {u"LIST (\\noselect) \"/\" Archive", true, u"Archive", u"/", {u"\\noselect"}, false},
      {u"LIST (\\NonExistent) \"/\" Gone", true, u"Gone", u"/", {u"\\NonExistent"}, false},
      // Extended data after the name is passed over.
      {u"LIST (\\Subscribed) \"/\" Work (\"CHILDINFO\" (\"SUBSCRIBED\"))",
       true,
       u"Work",
       u"/",
       {u"\\Subscribed"},
       true},
      // Other shapes.
      {u"LIST (\\HasNoChildren \".\" INBOX", false, u"", u"", {}, true},
      {u"LIST \".\" INBOX", false, u"", u"", {}, true},
      {u"LIST () \"..\" INBOX", false, u"", u"", {}, true},
      {u"LIST () \".\"", false, u"", u"", {}, true},
      {u"LIST () \".\" ", false, u"", u"", {}, true},
      {u"LIST () \".\" \"Open", false, u"", u"", {}, true},
      {u"LIST () \".\" {99}\r\nShort", false, u"", u"", {}, true},
      {u"LIST ()\".\" INBOX", false, u"", u"", {}, true},
      {u"LSUB () \".\" INBOX", false, u"", u"", {}, true},
      {u"STATUS INBOX (MESSAGES 1)", false, u"", u"", {}, true},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.line));
    TIdIMAP4ListedMailbox listed;
    listed.Name = u"left over";  // a parse starts afresh
    // The opposite of the cleared value, so that both a missing reset and a failed line that
    // leaves the record untouched would show.
    listed.Selectable = false;
    EXPECT_EQ(ParseListData(c.line, listed), c.parses);
    EXPECT_EQ(listed.Name, String(c.name));
    EXPECT_EQ(listed.Delimiter, String(c.delimiter));
    EXPECT_EQ(listed.Attributes, c.attributes);
    EXPECT_EQ(listed.Selectable, c.selectable);
  }
}

// 0 means a valid answer without hits, -1 a line that is no SEARCH answer or contains something
// other than numbers. The key word must be whole, so "SEARCHED 1" gives -1, and doubled spaces do
// not count as a number.
TEST(SearchData, CountsTheNumbers) {
  const std::pair<const char16_t*, int64_t> cases[] = {
      {u"SEARCH 2 5 7", 3}, {u"SEARCH", 0},      {u"SEARCH ", 0},  {u"SEARCH 1  2", 2},
      {u"SEARCH 1 x", -1},  {u"SEARCHED 1", -1}, {u"FETCH 1", -1}, {u"SEARCH 4294967295", 1},
  };
  for (const auto& [line, count] : cases) {
    SCOPED_TRACE(ToUtf8(line));
    EXPECT_EQ(CountSearchNumbers(line), count);
  }
}

// A count, UID or unseen figure past 32 bits cannot be: the line is a protocol error, named in
// the message; an item not asked for (HIGHESTMODSEQ is 63-bit) is still passed over.
TEST(StatusData, NumbersPast32BitsAreProtocolErrors) {
  // 4294967296 is the first value past 32 bits. The longer ones go past 64 bits as well:
  // 18446744073709551616 is 2 to the power 64 and would wrap to 0 in an unsigned 64-bit sum, so
  // the range has to be checked before a sum can overflow.
  const char16_t* const lines[] = {
      u"STATUS INBOX (MESSAGES 4294967296)",
      u"STATUS INBOX (MESSAGES 123456789012345678)",
      u"STATUS INBOX (MESSAGES 99999999999999999999)",
      u"STATUS INBOX (MESSAGES 1 UNSEEN 4294967296)",
      u"STATUS INBOX (UIDNEXT 5000000000)",
      u"STATUS INBOX (UIDVALIDITY 18446744073709551616)",
      u"STATUS INBOX (RECENT 4294967297 MESSAGES 2)",
  };
  for (const char16_t* line : lines) {
    SCOPED_TRACE(ToUtf8(line));
    String name;
    TIdIMAP4MailboxStatus status;
    // The message quotes the complete line, so the error can be traced to what the server sent.
    EXPECT_EQ(RaisedMessage<EIdReplyIMAP4Error>([&] { ParseStatusData(line, name, status); }),
              "Unexpected: Number is not a 32-bit number, offending line: " + ToUtf8(line));
  }
  String name;
  TIdIMAP4MailboxStatus status;
  // The largest accepted value, next to an item that is larger still but was not asked for. The
  // range check applies to the wanted items and not to whatever number the line holds.
  ASSERT_TRUE(ParseStatusData(u"STATUS INBOX (MESSAGES 4294967295 HIGHESTMODSEQ 99999999999)", name,
                              status));
  // The field holds 4294967295 as well as the marker -1, which takes a type wider than 32 bits.
  EXPECT_EQ(status.Messages, 4294967295);
}

// The numbers of a SEARCH answer, read in pieces cut anywhere: the same count and the same
// fault whatever the cuts.
TEST(SearchData, CountsNumbersReadInPiecesOfAnySize) {
  using F = TIdIMAP4SearchCount::TFault;
  struct Case {
    const char* name;
    std::u16string text;
    // After a fault this is how many numbers were complete before the bad one: " 1 4294967296 2"
    // gives 1, and the 2 behind it is not counted.
    uint64_t count;
    F fault;
  } cases[] = {
      {"numbers", u" 2 5 7", 3, TIdIMAP4SearchCount::sfNone},
      {"none", u"", 0, TIdIMAP4SearchCount::sfNone},
      {"blanks and a CR", u"  1\t2  3\r", 3, TIdIMAP4SearchCount::sfNone},
      {"largest", u" 4294967295 1", 2, TIdIMAP4SearchCount::sfNone},
      {"past 32 bits", u" 1 4294967296 2", 1, TIdIMAP4SearchCount::sfTooLarge},
      {"twenty digits", u" 99999999999999999999", 0, TIdIMAP4SearchCount::sfTooLarge},
      {"a word", u" 1 2 x 3", 2, TIdIMAP4SearchCount::sfNotNumber},
      {"a list", u" 1 (MODSEQ 5)", 1, TIdIMAP4SearchCount::sfNotNumber},
      {"a sign", u" -1", 0, TIdIMAP4SearchCount::sfNotNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Size 1 cuts between all the digits, 2 and 3 move the cuts to different places in the
    // numbers, and 1000 takes each text in one piece as the reference.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
      SCOPED_TRACE(piece);
      TIdIMAP4SearchCount count;
      F fault = TIdIMAP4SearchCount::sfNone;
      // Stops at the first fault, since feeding more text after it could change the count being
      // checked. For empty text the body never runs, and the result comes from Finish alone.
      for (size_t at = 0; at < c.text.size() && fault == TIdIMAP4SearchCount::sfNone; at += piece) {
        fault = count.Take(StringView(c.text).substr(at, piece));
      }
      // Take cannot tell the end of a piece from the end of the answer, so in " 2 5 7" the last
      // number has nothing after it to close it. Finish says that no more text follows. It is
      // skipped after a fault so that the first fault is the one compared.
      if (fault == TIdIMAP4SearchCount::sfNone) fault = count.Finish();
      EXPECT_EQ(fault, c.fault);
      EXPECT_EQ(count.Count(), c.count);
    }
  }
}

// The answer of SEARCH RETURN (COUNT): this command's ESEARCH line with its COUNT; another
// command's line is not the answer; a COUNT past 32 bits is a protocol error.
TEST(ESearchData, TakesTheCountOfThisCommandsAnswer) {
  // One line, how it is classified, and the count expected where there is one.
  struct Case {
    const char16_t* line;
    TIdIMAP4ESearchAnswer answer;
    int64_t count;
  } cases[] = {
      {u"ESEARCH (TAG \"C5\") COUNT 6667", eaCount, 6667},
      {u"ESEARCH (TAG \"C5\") UID COUNT 3", eaCount, 3},
      {u"ESEARCH (TAG \"C5\") MIN 2 COUNT 0 MAX 9", eaCount, 0},
      {u"esearch (tag \"C5\") count 12", eaCount, 12},
      {u"ESEARCH COUNT 4", eaCount, 4},
      {u"ESEARCH (TAG \"C5\") COUNT 4294967295", eaCount, 4294967295},
      {u"ESEARCH (TAG \"C4\") COUNT 7", eaNotOurs, -1},
      {u"ESEARCH (TAG \"C55\") COUNT 7", eaNotOurs, -1},
      {u"ESEARCHED (TAG \"C5\") COUNT 7", eaNotOurs, -1},
      {u"SEARCH 1 2", eaNotOurs, -1},
      {u"ESEARCH (TAG \"C5\")", eaNoCount, -1},
      {u"ESEARCH (TAG \"C5\") MIN 2 MAX 9", eaNoCount, -1},
      {u"ESEARCH (TAG \"C5\") COUNT x", eaNoCount, -1},
      {u"ESEARCH (TAG \"C5\") COUNT", eaNoCount, -1},
  };
  // The tag must match whole, so C55 does not pass for C5, while a line without any tag is
  // accepted as the answer. A line with the right tag but no usable number gives eaNoCount,
  // distinct from eaNotOurs, because it does answer this command. COUNT may stand anywhere among
  // the returned items, and the words are matched without regard to case.
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.line));
    int64_t count = -1;
    EXPECT_EQ(ParseESearchCount(c.line, u"C5", count), c.answer);
    // The output value is compared only for eaCount. With the other answers the result says
    // nothing about it, so a caller must look at the answer first.
    if (c.answer == eaCount) {
      EXPECT_EQ(count, c.count);
    }
  }
  // 4294967295 is accepted in the table above, and one more raises. Such a line is thus not
  // treated like "COUNT x", which merely gives eaNoCount.
  for (const char16_t* line : {u"ESEARCH (TAG \"C5\") COUNT 4294967296",
                               u"ESEARCH (TAG \"C5\") COUNT 123456789012345678"}) {
    SCOPED_TRACE(ToUtf8(line));
    int64_t count = -1;
    EXPECT_EQ(RaisedMessage<EIdReplyIMAP4Error>([&] { ParseESearchCount(line, u"C5", count); }),
              "Unexpected: Number is not a 32-bit number, offending line: " + ToUtf8(line));
  }
}

}  // namespace
