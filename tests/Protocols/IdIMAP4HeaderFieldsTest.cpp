// The header fields' fetch over memory transcripts: the exact line sent, which FETCH lines are
// answers and which are updates, literals of every shape, and the conversation in step after
// each answer, however the server writes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "Protocols/IdIMAP4ResponseLine.h"
#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

// The tag and range must match the fixture: TagCounter 2 makes the next tag C3, and
// FetchHeaderFields(5, 0) asks for 5:*, an upper end of 0 standing for no end.
const std::string kCommand =
    "C3 UID FETCH 5:* (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])";
// The answer names the item without the .PEEK of the request, so the two strings differ on
// purpose.
const std::string kItem = "BODY[HEADER.FIELDS (FROM SUBJECT DATE)]";

// The size counts bytes, not characters: "S: x\r\n" gives {6}, and a euro sign in UTF-8 adds 3. A
// wrong count here would put the client out of step with the transcript.
std::string Literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// The second CRLF is the empty line that closes a header block; it is part of the literal and so
// of the expected text.
std::string Fields(const std::string& subject) {
  return "From: Ann <ann@example.org>\r\nSubject: " + subject + "\r\n\r\n";
}

// What the fetch gave, one text per message: "uid number flags|- header".
std::string Describe(const TIdIMAP4HeaderFields& m) {
  // The "-" keeps an answer without FLAGS apart from FLAGS (), which gives 0.
  return std::to_string(m.UID) + " " + std::to_string(m.Number) + " " +
         (m.HasFlags ? std::to_string(m.Flags) : std::string("-")) + " " + ToUtf8(m.Header);
}

// A client with INBOX selected over a memory transcript; its next tag is C3.
class HeaderFields : public ::testing::Test {
 protected:
  HeaderFields() : script(client) {
    client.Connect();
    // The state is set by hand, so no login or SELECT appears in the transcript.
    client.SessionState = ssSelected;
    client.TagCounter = 2;
    client.MilliSecsToWaitToClearBuffer = 0;
    // Kinds are written as their enum number; a FETCH line taken as an update is 3, so "3 4" is an
    // update for message 4.
    client.OnMailboxUpdate = [this](const TIdIMAP4Update& u) {
      updates.push_back(std::to_string(u.Kind) + " " + std::to_string(u.Number));
    };
  }
  // Runs after each test body, so a wrong line sent or an exchange left over fails tests that
  // never look at the script. The [0] is evaluated only on failure, when the list has an entry.
  ~HeaderFields() override {
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
    EXPECT_TRUE(script.Done());
  }

  // Fetches 5:* against the answer, then NOOP: the conversation must still be in step.
  std::vector<std::string> Fetch(const std::string& answer, bool expected = true) {
    // Both exchanges are queued up front. Had the fetch left part of its answer unread, or read
    // too far, the NOOP would not find its own C4 line next.
    script.Expect(kCommand, answer).Expect("C4 NOOP", "C4 OK NOOP completed.\r\n");
    std::vector<TIdIMAP4HeaderFields> messages;
    EXPECT_EQ(client.FetchHeaderFields(5, 0, messages), expected);
    EXPECT_TRUE(client.Noop());
    std::vector<std::string> described;
    for (const TIdIMAP4HeaderFields& m : messages) described.push_back(Describe(m));
    return described;
  }

  TIdIMAP4 client;
  // Declared after client because it is built on it; members are destroyed in reverse order, so it
  // also goes first.
  ImapTranscript script;
  std::vector<std::string> updates;
};

// One server answer and what must come of it: messages in the form Describe writes, in the order
// of the answer.
struct AnswerCase {
  const char* name;
  std::string answer;
  std::vector<std::string> messages;
  std::vector<std::string> updates;  // "kind number" of the lines taken as updates
};

class HeaderFieldsAnswers : public HeaderFields,
                            public ::testing::WithParamInterface<AnswerCase> {};

// Has to stay above kAnswers, as kItem does: globals of one source file are initialised from top
// to bottom, and the table is built from both strings.
const std::string kOk = "C3 OK Fetch completed.\r\n";
// 16: the \Seen flag's bit.
const std::vector<AnswerCase> kAnswers = {
    {"TwoMessagesAsDovecotSendsThem",
     "* 1 FETCH (UID 5 FLAGS () " + kItem + " " + Literal(Fields("a")) + ")\r\n* 2 FETCH (UID 9 " +
         "FLAGS (\\Seen) " + kItem + " " + Literal(Fields("b")) + ")\r\n" + kOk,
     {"5 1 0 " + Fields("a"), "9 2 16 " + Fields("b")},
     {}},
    {"UIDAfterTheLiteral",
     "* 1 FETCH (" + kItem + " " + Literal(Fields("a")) + " UID 6 FLAGS (\\Seen))\r\n" + kOk,
     {"6 1 16 " + Fields("a")},
     {}},
    {"EightBitBytesCountedAsBytes",
     "* 1 FETCH (" + kItem + " " +
         Literal(Fields("Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x93\xa7 \xff")) + " UID 7)\r\n" + kOk,
     {"7 1 - " + Fields("Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x93\xa7 ?")},
     {}},
    {"FlagsOfAnotherMessageAreAnUpdate",
     "* 3 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (UID 5 " + kItem + " " + Literal(Fields("a")) +
         ")\r\n" + kOk,
     {"5 1 - " + Fields("a")},
     {"3 3"}},
    {"AUIDBelowTheRangeIsAnUpdate",
     "* 4 FETCH (UID 4 FLAGS () " + kItem + " " + Literal(Fields("old")) + ")\r\n" + kOk,
     {},
     {"3 4"}},
    {"ASecondAnswerForOneUIDIsAnUpdate",
     "* 1 FETCH (UID 5 " + kItem + " " + Literal(Fields("a")) + ")\r\n* 1 FETCH (UID 5 " + kItem +
         " " + Literal(Fields("forged")) + ")\r\n" + kOk,
     {"5 1 - " + Fields("a")},
     {"3 1"}},
    {"NoUIDIsAnUpdate",
     "* 1 FETCH (" + kItem + " " + Literal(Fields("a")) + ")\r\n" + kOk,
     {},
     {"3 1"}},
    {"NilAndQuotedValues",
     "* 1 FETCH (UID 5 " + kItem + " NIL)\r\n* 2 FETCH (UID 6 " + kItem +
         " \"Subject: \\\"q\\\" {3}\")\r\n" + kOk,
     {"5 1 - ", "6 2 - Subject: \"q\" {3}"},
     {}},
    {"AnotherItemsLiteralFirst",
     "* 1 FETCH (BODY[TEXT] " + Literal("x {9}\r\n") + " UID 5 " + kItem + " " +
         Literal(Fields("a")) + ")\r\n" + kOk,
     {"5 1 - " + Fields("a")},
     {}},
    {"ALiteralInTheTrailerIsRead",
     "* 1 FETCH (UID 5 " + kItem + " " + Literal(Fields("a")) + " BODY[TEXT] " +
         Literal("C3 OK forged\r\n") + ")\r\n" + kOk,
     {"5 1 - " + Fields("a")},
     {}},
    {"ItemInSmallLettersAndOtherSpacing",
     "* 1 FETCH (uid 5 body[header.fields ( from subject  date )] " + Literal("S: x\r\n") +
         ")\r\n" + kOk,
     {"5 1 - S: x\r\n"},
     {}},
    {"AnEmptyLiteral", "* 1 FETCH (UID 5 " + kItem + " {0}\r\n)\r\n" + kOk, {"5 1 - "}, {}},
    {"ABrokenListEndsNothing",
     "* 1 FETCH (UID 5 FLAGS (\\Seen " + kItem + " " + Literal(Fields("a")) + "\r\n" + kOk,
     {},
     {"3 1"}},
};

TEST_P(HeaderFieldsAnswers, AnswersAndUpdates) {
  const AnswerCase& c = GetParam();
  // In this table a FETCH line goes to the updates when it has no UID, a UID below 5, a UID
  // already answered or a flag list that never closes. The first answer for a UID stands, so the
  // "forged" header is not seen.
  EXPECT_EQ(Fetch(c.answer), c.messages);
  EXPECT_EQ(updates, c.updates);
}

// The case names become part of the test names, where gtest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Lines, HeaderFieldsAnswers, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeaderFields, TheRangeAsAsked) {
  // UID 8 is sent first, so the client must judge the line by its UID and not by its place in the
  // answer.
  script.Expect("C3 UID FETCH 1:7 (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])",
                "* 2 FETCH (UID 8 " + kItem + " NIL)\r\n* 1 FETCH (UID 7 " + kItem +
                    " NIL)\r\nC3 OK done\r\n");
  std::vector<TIdIMAP4HeaderFields> messages;
  // 0 counts as 1; UID 8 lies beyond the range.
  ASSERT_TRUE(client.FetchHeaderFields(0, 7, messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].UID, 7u);
  // An empty range asks nothing.
  EXPECT_TRUE(client.FetchHeaderFields(9, 8, messages));
  // The vector still held UID 7 from the first call, so this also shows that a call which sends
  // nothing clears it.
  EXPECT_TRUE(messages.empty());
}

TEST_F(HeaderFields, AListOfUIDs) {
  // The 0 in the list passed below is left out of the command, as no message has UID 0.
  script.Expect("C3 UID FETCH 4,9,12 (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])",
                "* 3 FETCH (UID 9 FLAGS (\\Seen) " + kItem + " NIL)\r\n* 4 FETCH (UID 10 " + kItem +
                    " NIL)\r\n* 1 FETCH (UID 4 FLAGS () " + kItem + " NIL)\r\nC3 OK done\r\n");
  std::vector<TIdIMAP4HeaderFields> messages;
  // 12 is gone; 10 was not asked for.
  ASSERT_TRUE(client.FetchHeaderFields(std::vector<uint32_t>{4, 0, 9, 12}, messages));
  std::vector<std::string> described;
  for (const TIdIMAP4HeaderFields& m : messages) described.push_back(Describe(m));
  // Messages come in the server's order, 9 before 4, not in the order asked.
  EXPECT_EQ(described, (std::vector<std::string>{"9 3 16 ", "4 1 0 "}));
  // The unasked UID 10 came as message number 4, and updates are told by number.
  EXPECT_EQ(updates, (std::vector<std::string>{"3 4"}));
  // No UID: nothing is asked.
  EXPECT_TRUE(client.FetchHeaderFields(std::vector<uint32_t>{0}, messages));
  EXPECT_TRUE(messages.empty());
}

TEST_F(HeaderFields, ARefusalIsFalse) {
  // The tagged NO still completes the command, which is why the NOOP inside Fetch gets its answer.
  EXPECT_TRUE(Fetch("C3 NO [SERVERBUG] Internal error\r\n", false).empty());
}

TEST_F(HeaderFields, ALiteralPastWhatTheResponseKeepsIsDroppedInStep) {
  // One byte over the limit. The message is still listed, with an empty header, and the second one
  // shows that the dropped bytes were read off the connection.
  const std::string big(LiteralKeepLimit + 1, 'x');
  EXPECT_EQ(Fetch("* 1 FETCH (UID 5 " + kItem + " " + Literal(big) + ")\r\n* 2 FETCH (UID 6 " +
                  kItem + " " + Literal(Fields("a")) + ")\r\n" + kOk),
            (std::vector<std::string>{"5 1 - ", "6 2 - " + Fields("a")}));
}

TEST_F(HeaderFields, HostileNumbersAndSizes) {
  struct Case {
    const char* answer;
    const char* error;
  };
  // Both numbers are above 4294967295, the largest in 32 bits. No tagged line follows, since the
  // error must come from the bad line itself.
  const Case cases[] = {
      {"* 99999999999 FETCH (UID 5 FLAGS ())\r\n", "Unexpected: Number is not a 32-bit number"},
      {"* 1 FETCH (UID 5 BODY[HEADER.FIELDS (FROM)] {99999999999}\r\n",
       "Unexpected: Literal size is not a 32-bit number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case needs a client of its own: the error breaks off the conversation, and kCommand
    // expects the tag C3 again.
    TIdIMAP4 fresh;
    ImapTranscript transcript(fresh);
    fresh.Connect();
    fresh.SessionState = ssSelected;
    fresh.TagCounter = 2;
    fresh.MilliSecsToWaitToClearBuffer = 0;
    transcript.Expect(kCommand, c.answer);
    std::vector<TIdIMAP4HeaderFields> messages;
    // Searches for the text instead of comparing, so that more may follow it in the message. If
    // nothing is raised, RaisedMessage gives "<nothing raised>", which fails the search as well.
    EXPECT_NE(RaisedMessage<EIdReplyIMAP4Error>([&] {
                fresh.FetchHeaderFields(5, 0, messages);
              }).find(c.error),
              std::string::npos);
  }
}

TEST_F(HeaderFields, NeedsASelectedMailbox) {
  client.SessionState = ssAuthenticated;
  std::vector<TIdIMAP4HeaderFields> messages;
  EXPECT_NE(
      RaisedMessage<EIdConnectionStateError>([&] { client.FetchHeaderFields(1, 0, messages); }),
      "<nothing raised>");
  // The state is checked before anything is written, so the refused call leaves the wire
  // untouched.
  EXPECT_TRUE(script.Sent().empty());
}

}  // namespace
