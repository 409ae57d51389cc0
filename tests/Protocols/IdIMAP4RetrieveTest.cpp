// Retrieval with FETCH over a scripted memory transport: command lines, limits, refusals,
// unsolicited lines, UID and flags, progress events, and retrieval on select.
#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>

#include "platform/mime/IdMessage.h"
#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

// Ends with the empty line that separates header from body. Header(1) is 13 + 21 + 2 = 36 bytes
// long.
std::string Header(int i) {
  return "Subject: m" + std::to_string(i) + "\r\nFrom: a@example.org\r\n\r\n";
}
// Adds a single body line, so Message(1) is 36 + 8 = 44 bytes long.
std::string Message(int i) {
  return Header(i) + "body " + std::to_string(i) + "\r\n";
}
// The number in braces counts bytes, CRLFs included, and a UTF-8 character counts once per byte.
// Nothing follows the data, so the caller adds the closing parenthesis.
std::string Literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}
// The number has to match the client's counter when the command is sent; Tag(4) is "C4".
std::string Tag(int n) {
  return "C" + std::to_string(n);
}

// The server's answer to a header fetch or a message fetch of message i under tag t.
std::string HeaderAnswer(int i, int t) {
  // Carries neither UID nor flags, unlike the message answer.
  return "* " + std::to_string(i) + " FETCH (RFC822.HEADER " + Literal(Header(i)) + ")\r\n" +
         Tag(t) + " OK FETCH completed\r\n";
}
// The UID is 100 + i, so it differs from the message number: message 1 has UID 101.
std::string MessageAnswer(int i, int t) {
  return "* " + std::to_string(i) + " FETCH (UID " + std::to_string(100 + i) + " RFC822 " +
         Literal(Message(i)) + ")\r\n" + Tag(t) + " OK FETCH completed\r\n";
}

// A client in the selected state over a memory transcript; its next tag is C4.
class Retrieve : public ::testing::Test {
 protected:
  // Sets the state directly instead of scripting a login and a SELECT, which would use up tags.
  // The counter holds the last number used, so 3 makes the next command C4.
  Retrieve() : script(client) {
    client.Connect();
    client.SessionState = ssSelected;
    client.TagCounter = 3;
  }
  // Each test of this fixture is checked here for commands that differ from the script. The
  // streamed element is evaluated only if the check fails, so the empty list is not indexed.
  ~Retrieve() override { EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0]; }
  // The count that bounds the fetch-all loops, set here because no SELECT has reported it.
  void Total(int n) { client.Mailbox().TotalMessageCount = n; }

  TIdIMAP4 client;
  ImapTranscript script;
};

// In FetchFullMessage the first flag switches to UID FETCH and the second to BODY.PEEK[],
// independently of each other. Refusing each command keeps the cases to the command line, with no
// data to script.
TEST_F(Retrieve, CommandLines) {
  struct Case {
    const char* expected;
    std::function<bool(TIdIMAP4&, TIdMessage&)> fetch;
  } cases[] = {
      {"FETCH 3 (RFC822.HEADER)", [](TIdIMAP4& c, TIdMessage& m) { return c.FetchHeader(3, m); }},
      {"FETCH 3 (RFC822)", [](TIdIMAP4& c, TIdMessage& m) { return c.FetchMessage(3, m); }},
      {"FETCH 3 (RFC822)",
       [](TIdIMAP4& c, TIdMessage& m) { return c.FetchFullMessage(3, false, false, m); }},
      {"FETCH 3 (BODY.PEEK[])",
       [](TIdIMAP4& c, TIdMessage& m) { return c.FetchFullMessage(3, false, true, m); }},
      {"UID FETCH 3 (RFC822)",
       [](TIdIMAP4& c, TIdMessage& m) { return c.FetchFullMessage(3, true, false, m); }},
      {"UID FETCH 3 (BODY.PEEK[])",
       [](TIdIMAP4& c, TIdMessage& m) { return c.FetchFullMessage(3, true, true, m); }},
  };
  int tag = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The answer has to carry the same tag as the command, and the counter moves on even when the
    // command is refused.
    script.Expect(Tag(tag) + " " + c.expected, Tag(tag) + " NO no such message\r\n");
    TIdMessage m;
    EXPECT_FALSE(c.fetch(client, m));
    ++tag;
  }
  EXPECT_TRUE(script.Done());
}

// A limit below zero means no limit, zero means no message, and a limit above the total is cut
// down to it; fetched is the number that results.
struct LimitCase {
  int total;
  int limit;
  int fetched;
};

// Combines header or whole-message fetching with each limit case, 2 x 8 = 16 tests.
class RetrieveLimits : public Retrieve,
                       public ::testing::WithParamInterface<std::tuple<bool, LimitCase>> {};

TEST_P(RetrieveLimits, FetchTheFirstMessagesOfTheMailbox) {
  const auto [whole, c] = GetParam();
  Total(c.total);
  // Message i is asked for under tag 3 + i. With a total of 5 and a limit of 2 that is C4 for
  // message 1 and C5 for message 2.
  for (int i = 1; i <= c.fetched; ++i) {
    const int t = 3 + i;
    if (whole) {
      script.Expect(Tag(t) + " FETCH " + std::to_string(i) + " (RFC822)", MessageAnswer(i, t));
    } else {
      script.Expect(Tag(t) + " FETCH " + std::to_string(i) + " (RFC822.HEADER)",
                    HeaderAnswer(i, t));
    }
  }
  TIdMessageCollection collection;
  collection.Add().Msg().Subject = u"kept";  // the collection is appended to, not emptied
  // The result is true even if nothing had to be fetched, as with limit 0 or an empty mailbox.
  EXPECT_TRUE(whole ? client.FetchAllMessages(&collection, c.limit)
                    : client.FetchAllHeaders(&collection, c.limit));
  // One command for each message and none past the limit.
  EXPECT_EQ(script.Sent().size(), static_cast<size_t>(c.fetched));
  ASSERT_EQ(collection.Count(), c.fetched + 1);
  EXPECT_EQ(collection[0].Msg().Subject, u"kept");
  for (int i = 1; i <= c.fetched; ++i) {
    // The entry added beforehand holds index 0, so message i sits at index i here, not at i - 1.
    EXPECT_EQ(collection[i].Msg().Subject, u"m" + IntToStr(i));
    // A whole message brings its one body line; a header fetch leaves the body empty.
    EXPECT_EQ(collection[i].Msg().Body().Count(), whole ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Both, RetrieveLimits,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(LimitCase{5, -1, 5}, LimitCase{5, -7, 5},
                                         LimitCase{5, 0, 0}, LimitCase{5, 2, 2}, LimitCase{5, 9, 5},
                                         LimitCase{5, 5, 5}, LimitCase{0, -1, 0},
                                         LimitCase{0, 3, 0})));

// Leaving out the limit works like a negative one. Headers and messages are fetched by the same
// client, so the tags run on from C5 to C6.
TEST_F(Retrieve, DefaultLimitTakesAll) {
  Total(2);
  script.Expect("C4 FETCH 1 (RFC822.HEADER)", HeaderAnswer(1, 4))
      .Expect("C5 FETCH 2 (RFC822.HEADER)", HeaderAnswer(2, 5))
      .Expect("C6 FETCH 1 (RFC822)", MessageAnswer(1, 6))
      .Expect("C7 FETCH 2 (RFC822)", MessageAnswer(2, 7));
  TIdMessageCollection headers;
  TIdMessageCollection messages;
  EXPECT_TRUE(client.FetchAllHeaders(&headers));
  EXPECT_TRUE(client.FetchAllMessages(&messages));
  EXPECT_EQ(headers.Count(), 2);
  EXPECT_EQ(messages.Count(), 2);
}

// The refusal ends the loop at once, and the overall result is false even though two messages
// arrived.
TEST_F(Retrieve, RefusalOfMessageThreeStopsTheLoop) {
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole);
    Total(5);
    // Read from the client because both passes share it: the first uses C4 to C6, the second C7 to
    // C9.
    const int t = client.TagCounter;
    const std::string item = whole ? " (RFC822)" : " (RFC822.HEADER)";
    auto answer = whole ? MessageAnswer : HeaderAnswer;
    script.Expect(Tag(t + 1) + " FETCH 1" + item, answer(1, t + 1))
        .Expect(Tag(t + 2) + " FETCH 2" + item, answer(2, t + 2))
        .Expect(Tag(t + 3) + " FETCH 3" + item, Tag(t + 3) + " NO [UNAVAILABLE] cannot\r\n");
    TIdMessageCollection collection;
    EXPECT_FALSE(whole ? client.FetchAllMessages(&collection)
                       : client.FetchAllHeaders(&collection));
    EXPECT_TRUE(script.Done());
    // The entry is added before its fetch, so the refused message leaves an empty one at the end.
    // After a false result the count is therefore one more than the number of messages fetched.
    ASSERT_EQ(collection.Count(), 3);
    EXPECT_EQ(collection[1].Msg().Subject, u"m2");
    EXPECT_TRUE(collection[2].Msg().Headers().Empty());
    EXPECT_TRUE(collection[2].Msg().Subject.empty());
  }
  EXPECT_EQ(script.Sent().size(), 6u);  // messages 4 and 5 were never asked for
}

TEST_F(Retrieve, StateAndArgumentChecksComeFirst) {
  TIdMessageCollection collection;
  // In the selected state a null collection gives false without an exception and without a
  // command.
  EXPECT_FALSE(client.FetchAllHeaders(nullptr));
  EXPECT_FALSE(client.FetchAllMessages(nullptr, 3));
  TIdMessage m;
  for (int n : {0, -5}) {
    // The two methods share one signature, so one loop can call both through a member pointer.
    for (auto fetch : {&TIdIMAP4::FetchHeader, &TIdIMAP4::FetchMessage}) {
      client.SessionState = ssAuthenticated;  // the number check comes before the state check
      ExpectRaises<EIdNumberInvalid>(
          [&] { (client.*fetch)(n, m); },
          "Number parameter (relative message number or UID) is invalid; Must be 1 or greater.");
    }
  }
  // In the wrong state a null collection raises like the other calls, where it returned false
  // before: the state is checked ahead of the argument.
  client.SessionState = ssAuthenticated;
  for (auto call : std::vector<std::function<void()>>{
           [&] { client.FetchAllHeaders(nullptr); }, [&] { client.FetchAllMessages(&collection); },
           [&] { client.FetchHeader(1, m); }, [&] { client.FetchFullMessage(1, true, true, m); }}) {
    ExpectRaises<EIdConnectionStateError>(
        [&] { call(); },
        "Unable to execute command, wrong connection state;Current connection state: "
        "Authenticated.");
  }
  // The checks run before a tag is taken, so a rejected call neither sends anything nor uses up a
  // number.
  EXPECT_TRUE(script.Sent().empty());
  EXPECT_EQ(client.TagCounter, 3);
}

TEST_F(Retrieve, UnsolicitedLinesBeforeTheDataLine) {
  // EXISTS and EXPUNGE do not end the first collection; only a FETCH line does.
  script.Expect("C4 FETCH 1 (RFC822.HEADER)",
                "* 6 EXISTS\r\n* 2 EXPUNGE\r\n" + HeaderAnswer(1, 4).substr(0));
  script.Expect("C5 FETCH 1 (RFC822)", "* 7 EXISTS\r\n" + MessageAnswer(1, 5));
  TIdMessage m;
  EXPECT_TRUE(client.FetchHeader(1, m));
  EXPECT_EQ(m.Subject, u"m1");
  EXPECT_TRUE(client.FetchMessage(1, m));
  EXPECT_EQ(m.Subject, u"m1");
  // The UID comes from the data line of the message's own answer; the count line before it does
  // not disturb it.
  EXPECT_EQ(m.UID, u"101");
}

// Another message's FETCH line ahead of the answer is an update: read whole, and the answer
// that follows is taken.
TEST_F(Retrieve, UnsolicitedFlagsLineIsPassedOverByTheHeaderFetch) {
  script.Expect("C4 FETCH 1 (RFC822.HEADER)",
                "* 4 FETCH (FLAGS (\\Seen))\r\n" + HeaderAnswer(1, 4));
  script.Expect("C5 FETCH 2 (RFC822.HEADER)", HeaderAnswer(2, 5));
  TIdMessage m;
  EXPECT_TRUE(client.FetchHeader(1, m));
  EXPECT_EQ(m.Subject, u"m1");
  // An empty buffer shows that the tagged line was read too. Bytes left behind would be taken for
  // the answer to the next command.
  EXPECT_EQ(script.IO().InputBufferSize(), 0u);
  EXPECT_TRUE(client.FetchHeader(2, m));  // the connection is clean again
  EXPECT_EQ(m.Subject, u"m2");
}

TEST_F(Retrieve, UnsolicitedFlagsLineIsPassedOverByTheMessageFetch) {
  // Both FETCH lines carry flags. Exactly the Deleted bit is expected, so the Seen flag of message
  // 4 must not leak into message 1.
  script.Expect("C4 FETCH 1 (RFC822)",
                "* 4 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (FLAGS (\\Deleted) RFC822 " +
                    Literal(Message(1)) + ")\r\nC4 OK done\r\n");
  script.Expect("C5 FETCH 2 (RFC822)", MessageAnswer(2, 5));
  TIdMessage m;
  EXPECT_TRUE(client.FetchMessage(1, m));
  EXPECT_EQ(m.Subject, u"m1");
  EXPECT_EQ(m.Flags, 1 << mfDeleted);
  EXPECT_TRUE(client.FetchMessage(2, m));  // the connection is clean again
}

TEST_F(Retrieve, DataLineWithoutLiteralEndsTheExchangeCleanly) {
  // A message sent as NIL, {NIL} or a quoted string is not read: false. A zero-length literal
  // is a message, an empty one, with the flags the response gave.
  struct Case {
    const char* name;
    std::string answer;
    bool fetched;
  } cases[] = {
      {"NIL", "* 1 FETCH (RFC822 NIL)\r\nC4 OK done\r\n", false},
      {"quoted", "* 1 FETCH (RFC822 \"\")\r\nC5 OK done\r\n", false},
      {"NIL literal", "* 1 FETCH (RFC822 {NIL}\r\n)\r\nC6 OK done\r\n", false},
      {"negative literal", "* 1 FETCH (RFC822 {-1}\r\n)\r\nC7 OK done\r\n", false},
      {"empty literal", "* 1 FETCH (FLAGS (\\Seen \\Recent) RFC822 {0}\r\n)\r\nC8 OK done\r\n",
       true},
  };
  int t = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tags written in the answers follow t, C4 to C8, so a new case has to go at the end with
    // the next number.
    script.Expect(Tag(t) + " FETCH 1 (RFC822)", c.answer);
    TIdMessage m;
    // Filled beforehand to show that a data line empties the message first, even if it then brings
    // nothing readable.
    m.Subject = u"cleared";
    m.Body().Add(u"cleared");
    EXPECT_EQ(client.FetchMessage(1, m), c.fetched);
    EXPECT_TRUE(m.Subject.empty());
    EXPECT_TRUE(m.Body().Empty());
    EXPECT_TRUE(m.Headers().Empty());
    // Flags are a bit set, one bit per flag; the bits for Seen and Recent are set together for the
    // empty literal, and none for the unread answers.
    EXPECT_EQ(m.Flags, c.fetched ? (1 << mfSeen) | (1 << mfRecent) : 0);
    // The server completed the command with OK even where the fetch returns false, so a false
    // result alone does not mean a refusal.
    EXPECT_EQ(client.LastReply().Code(), u"OK");
    EXPECT_EQ(script.IO().InputBufferSize(), 0u);
    ++t;
  }
  // A normal fetch afterwards shows that the odd answers left the exchange in step.
  script.Expect("C9 FETCH 1 (RFC822)", MessageAnswer(1, 9));
  TIdMessage m;
  EXPECT_TRUE(client.FetchMessage(1, m));
}

TEST_F(Retrieve, EmptyHeaderLiteralIsAnEmptyHeader) {
  script.Expect("C4 FETCH 1 (RFC822.HEADER)", "* 1 FETCH (RFC822.HEADER {0}\r\n)\r\nC4 OK done\r\n")
      .Expect("C5 FETCH 1 (RFC822.HEADER)",
              "* 1 FETCH (RFC822.HEADER {NIL}\r\n)\r\nC5 OK done\r\n");
  TIdMessage m;
  m.Headers().Add(u"Subject: before");
  m.ProcessHeaders();
  // A literal of zero bytes counts as a header that was received: the old lines and the subject
  // derived from them are replaced by nothing, and the result is true.
  EXPECT_TRUE(client.FetchHeader(1, m));
  EXPECT_TRUE(m.Headers().Empty());
  EXPECT_TRUE(m.Subject.empty());
  EXPECT_EQ(script.IO().InputBufferSize(), 0u);  // the whole response was read

  // {NIL} is no header: the message is untouched, and the response is read to its end.
  m.Headers().Add(u"Subject: before");
  m.ProcessHeaders();
  // This differs from a whole-message fetch, which empties the message even when {NIL} follows.
  EXPECT_FALSE(client.FetchHeader(1, m));
  EXPECT_EQ(m.Subject, u"before");
  EXPECT_EQ(script.IO().InputBufferSize(), 0u);
  EXPECT_EQ(client.LastReply().Code(), u"OK");
}

// The server's answer to a fetch of message i that holds no bytes at all.
std::string EmptyAnswer(int i, int t, const std::string& item) {
  return "* " + std::to_string(i) + " FETCH (FLAGS (\\Seen \\Recent) " + item + " {0}\r\n)\r\n" +
         Tag(t) + " OK FETCH completed\r\n";
}

// An empty message is a success, so the loop goes on to message 3. Its blank entry keeps its
// place, and message i stays at index i - 1.
TEST_F(Retrieve, EmptyMessageBetweenTwoOthersStopsNoLoop) {
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole);
    Total(3);
    const int t = client.TagCounter;
    const std::string item = whole ? "RFC822" : "RFC822.HEADER";
    auto answer = whole ? MessageAnswer : HeaderAnswer;
    script.Expect(Tag(t + 1) + " FETCH 1 (" + item + ")", answer(1, t + 1))
        .Expect(Tag(t + 2) + " FETCH 2 (" + item + ")", EmptyAnswer(2, t + 2, item))
        .Expect(Tag(t + 3) + " FETCH 3 (" + item + ")", answer(3, t + 3));
    TIdMessageCollection collection;
    EXPECT_TRUE(whole ? client.FetchAllMessages(&collection) : client.FetchAllHeaders(&collection));
    EXPECT_TRUE(script.Done());
    ASSERT_EQ(collection.Count(), 3);
    EXPECT_EQ(collection[0].Msg().Subject, u"m1");
    EXPECT_TRUE(collection[1].Msg().Headers().Empty());
    EXPECT_TRUE(collection[1].Msg().Body().Empty());
    EXPECT_EQ(collection[2].Msg().Subject, u"m3");
  }
}

// The first two answers have no data line, and the message is not touched. In the last two the
// data arrives before the refusal, so the message is already loaded when the result turns false.
TEST_F(Retrieve, NoDataLineOrRefusedCompletion) {
  script.Expect("C4 FETCH 1 (RFC822.HEADER)", "C4 OK nothing\r\n")
      .Expect("C5 FETCH 1 (RFC822)", "C5 OK nothing\r\n")
      .Expect("C6 FETCH 1 (RFC822.HEADER)",
              "* 1 FETCH (UID 9 RFC822.HEADER " + Literal(Header(1)) + ")\r\nC6 NO later\r\n")
      .Expect("C7 FETCH 1 (RFC822)",
              "* 1 FETCH (UID 9 RFC822 " + Literal(Message(1)) + ")\r\nC7 BAD later\r\n");
  TIdMessage m;
  m.Subject = u"untouched";
  EXPECT_FALSE(client.FetchHeader(1, m));
  EXPECT_FALSE(client.FetchMessage(1, m));
  EXPECT_EQ(m.Subject, u"untouched");
  EXPECT_FALSE(client.FetchHeader(1, m));
  EXPECT_EQ(m.Subject, u"m1");
  // UID 9 stood on the data line but is copied only once the completion is OK, so after BAD it is
  // absent.
  EXPECT_FALSE(client.FetchMessage(1, m));
  EXPECT_EQ(m.Subject, u"m1");  // loaded ...
  EXPECT_TRUE(m.UID.empty());   // ... but without UID and flags
}

// Items may stand before the literal or after it, in the trailer. If both give a value the
// trailer's is taken: UID 5 gives way to 9, and Seen to Draft.
TEST_F(Retrieve, UidAndFlagsFromLineOrTrailer) {
  struct Case {
    const char* name;
    std::string before;  // items before the literal
    std::string after;   // the trailer
    const char16_t* uid;
    TIdMessageFlagsSet flags;
  } cases[] = {
      {"line", "UID 5 FLAGS (\\Seen) ", ")", u"5", 1 << mfSeen},
      {"trailer", "", " UID 7 FLAGS (\\Flagged \\Answered))", u"7",
       (1 << mfFlagged) | (1 << mfAnswered)},
      {"trailer wins", "UID 5 FLAGS (\\Seen) ", " UID 9 FLAGS (\\Draft))", u"9", 1 << mfDraft},
      {"neither", "", ")", u"", 0},
  };
  // The order matters for the last case: it follows one that set UID 9 and Draft, and both must be
  // gone.
  TIdMessage m;  // the same message each time: nothing is left from an earlier fetch
  int t = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.Expect(Tag(t) + " FETCH 1 (RFC822)", "* 1 FETCH (" + c.before + "RFC822 " +
                                                    Literal(Message(1)) + c.after + "\r\n" +
                                                    Tag(t) + " OK done\r\n");
    EXPECT_TRUE(client.FetchMessage(1, m));
    EXPECT_EQ(m.UID, c.uid);
    EXPECT_EQ(m.Flags, c.flags);
    ++t;
  }
  // A header fetch never copies them.
  script.Expect(Tag(t) + " FETCH 1 (RFC822.HEADER)",
                "* 1 FETCH (UID 5 FLAGS (\\Seen) RFC822.HEADER " + Literal(Header(1)) +
                    " UID 6)\r\n" + Tag(t) + " OK done\r\n");
  // Old values are planted to show that a header fetch clears both fields rather than leaving
  // them. The parsed UID remains readable in the client's line structure, where the trailer's 6
  // has replaced 5.
  m.UID = u"stale";
  m.Flags = 1;
  EXPECT_TRUE(client.FetchHeader(1, m));
  EXPECT_TRUE(m.UID.empty());
  EXPECT_EQ(m.Flags, 0);
  EXPECT_EQ(client.LineStruct().UID, u"6");
}

TEST_F(Retrieve, UidAndFlagsFromTheOtherFetchLinesOfTheResponse) {
  // Lines passed over before the data line give way to it; lines after the trailer replace
  // what the data line and the trailer gave; lines about other messages change nothing.
  struct Case {
    const char* name;
    std::string before;  // FETCH lines before the data line
    std::string items;   // items of the data line before the literal
    std::string after;   // the trailer and the lines up to the tagged completion
    const char16_t* uid;
    TIdMessageFlagsSet flags;
  } cases[] = {
      {"flags on a line of their own", "", "", ")\r\n* 1 FETCH (FLAGS (\\Seen \\Recent))\r\n", u"",
       (1 << mfSeen) | (1 << mfRecent)},
      {"later replaces earlier", "", "UID 5 FLAGS (\\Deleted) ",
       " UID 7 FLAGS (\\Draft))\r\n* 1 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (UID 8)\r\n", u"8",
       1 << mfSeen},
      {"emptied by a later line", "", "FLAGS (\\Seen) ", ")\r\n* 1 FETCH (FLAGS ())\r\n", u"", 0},
      {"before gives way to the data line", "* 1 FETCH (FLAGS (\\Deleted) UID 3)\r\n",
       "FLAGS (\\Seen) ", ")\r\n", u"3", 1 << mfSeen},
      {"other messages", "* 2 FETCH (FLAGS (\\Deleted) UID 3)\r\n", "",
       ")\r\n* 4 FETCH (FLAGS (\\Answered) UID 9)\r\n* 1 EXISTS\r\n* 1 RECENT\r\n", u"", 0},
  };
  // Each line replaces only the items it names. In the second case UID goes 5, 7, 8 and flags go
  // Deleted, Draft, Seen. In the fourth, UID 3 survives because the data line has no UID. FLAGS ()
  // is a value, an empty one, and so clears the bits.
  TIdMessage m;
  int t = 4;
  // The five cases use tags C4 to C8, hence the fixed C9 and C10 below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script.Expect(Tag(t) + " FETCH 1 (RFC822)", c.before + "* 1 FETCH (" + c.items + "RFC822 " +
                                                    Literal(Message(1)) + c.after + Tag(t) +
                                                    " OK done\r\n");
    EXPECT_TRUE(client.FetchMessage(1, m));
    EXPECT_EQ(m.Subject, u"m1");
    EXPECT_EQ(m.UID, c.uid);
    EXPECT_EQ(m.Flags, c.flags);
    ++t;
  }

  // By UID: the lines name the message by its sequence number, as the data line does.
  script.Expect("C9 UID FETCH 42 (BODY.PEEK[])",
                "* 5 FETCH (UID 42 BODY[] " + Literal(Message(5)) +
                    ")\r\n* 5 FETCH (FLAGS (\\Flagged))\r\n* 42 FETCH (FLAGS (\\Deleted))\r\n"
                    "C9 OK done\r\n");
  // 42 is a UID and the data line shows its sequence number to be 5. The later line for 5
  // therefore applies, while the line for 42 speaks of another message and its Deleted flag is
  // ignored.
  EXPECT_TRUE(client.FetchFullMessage(42, true, true, m));
  EXPECT_EQ(m.UID, u"42");
  EXPECT_EQ(m.Flags, 1 << mfFlagged);

  // A header fetch still copies none of them.
  script.Expect("C10 FETCH 1 (RFC822.HEADER)", "* 1 FETCH (RFC822.HEADER " + Literal(Header(1)) +
                                                   ")\r\n* 1 FETCH (FLAGS (\\Seen) UID 4)\r\n"
                                                   "C10 OK done\r\n");
  EXPECT_TRUE(client.FetchHeader(1, m));
  EXPECT_TRUE(m.UID.empty());
  EXPECT_EQ(m.Flags, 0);
}

TEST_F(Retrieve, HeaderLiteralKeepsUtf8AndMarksOtherBytes) {
  // Raw UTF-8 in a header (RFC 6532), read in pieces that cut its characters.
  const std::string header =
      "Subject: Gr\xc3\xb6\xc3\x9f"
      "e \xe2\x9c\x93 \xf0\x9f\x93\xa8\r\n"
      "X-Raw: \xff caf\xe9\r\n\r\n";
  // No chunk of 3 bytes can hold the 4-byte character, so decoding must wait for the joined bytes.
  // The literal's length counts bytes, not characters.
  script.ChunkSize(3).Expect("C4 FETCH 1 (RFC822.HEADER)",
                             "* 1 FETCH (RFC822.HEADER " + Literal(header) + ")\r\nC4 OK done\r\n");
  TIdMessage m;
  EXPECT_TRUE(client.FetchHeader(1, m));
  // FF cannot occur in UTF-8, and E9 before a CR has no continuation bytes, so each becomes one
  // "?" while the valid characters around them are kept.
  EXPECT_EQ(Lines(m.Headers()), (std::vector<std::string>{"Subject: Gr\xc3\xb6\xc3\x9f"
                                                          "e \xe2\x9c\x93 \xf0\x9f\x93\xa8",
                                                          "X-Raw: ? caf?"}));
  EXPECT_EQ(m.Subject, u"Gr\u00f6\u00dfe \u2713 \U0001F4E8");
}

// The literal's length marks the end of the message, so dots have no special meaning: the "." line
// does not end it and "..x" keeps both dots, unlike a body read up to a terminator.
TEST_F(Retrieve, MessageLiteralKeepsEightBitAndMime) {
  const std::string message =
      "Subject: =?utf-8?Q?caf=C3=A9?=\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xe9\r\n.\r\n..x\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "AAEC/w==\r\n--b--\r\n";
  script.ChunkSize(3).Expect("C4 FETCH 1 (RFC822)",
                             "* 1 FETCH (RFC822 " + Literal(message) + ")\r\nC4 OK done\r\n");
  TIdMessage m;
  EXPECT_TRUE(client.FetchMessage(1, m));
  EXPECT_EQ(m.Subject, u"caf\u00e9");
  ASSERT_EQ(m.MessageParts().Count(), 2);
  EXPECT_EQ(Lines(dynamic_cast<TIdText&>(m.MessageParts()[0]).Body()),
            (std::vector<std::string>{"caf\xc3\xa9", ".", "..x"}));
  // AAEC/w== decodes to 00 01 02 FF. The explicit length 4 is needed because the first byte is
  // zero and would end a plain string at once.
  EXPECT_EQ(dynamic_cast<TIdAttachment&>(m.MessageParts()[1]).Data(),
            std::string("\x00\x01\x02\xff", 4));
}

// Records begin and end as text and checks each step in between. The highest count is not reset,
// so one log fits one transfer; a second would start below it and fail the rising check.
struct WorkLog {
  std::vector<std::string> events;
  int64_t last = 0;
  // The handlers hold references to the log and the client, so both must be alive while the client
  // can report.
  void Attach(TIdIMAP4& client, bool forPart) {
    auto begin = [this, &client](TObject* sender, TWorkMode mode, int64_t max) {
      EXPECT_EQ(sender, &client);
      events.push_back("begin " + std::to_string(mode) + " " + std::to_string(max));
    };
    auto work = [this, &client](TObject* sender, TWorkMode mode, int64_t count) {
      EXPECT_EQ(sender, &client);
      EXPECT_EQ(mode, wmRead);
      // Counts are running totals that must grow strictly; a repeated value or a report of no
      // progress fails.
      EXPECT_GT(count, last);
      last = count;
    };
    auto end = [this, &client](TObject* sender, TWorkMode mode) {
      EXPECT_EQ(sender, &client);
      events.push_back("end " + std::to_string(mode) + " " + std::to_string(last));
    };
    if (forPart) {
      client.OnWorkBeginForPart = begin;
      client.OnWorkForPart = work;
      client.OnWorkEndForPart = end;
    } else {
      client.OnWorkBegin = begin;
      client.OnWork = work;
      client.OnWorkEnd = end;
    }
  }
};

// A header fetch reports to the client's own handlers and a whole-message fetch to the part
// handlers, never to both. The maximum is the literal's size, not the length of the response: 36
// bytes for the header and 44 for the message.
TEST_F(Retrieve, ProgressEvents) {
  const size_t headerSize = Header(1).size();
  const size_t messageSize = Message(1).size();
  script.ChunkSize(5)
      .Expect("C4 FETCH 1 (RFC822.HEADER)", HeaderAnswer(1, 4))
      .Expect("C5 FETCH 1 (RFC822)", MessageAnswer(1, 5));
  WorkLog own;
  WorkLog part;
  own.Attach(client, false);
  part.Attach(client, true);
  TIdMessage m;
  EXPECT_TRUE(client.FetchHeader(1, m));
  EXPECT_EQ(own.events, (std::vector<std::string>{"begin 0 " + std::to_string(headerSize),
                                                  "end 0 " + std::to_string(headerSize)}));
  EXPECT_TRUE(part.events.empty());
  own.events.clear();
  EXPECT_TRUE(client.FetchMessage(1, m));
  EXPECT_EQ(part.events, (std::vector<std::string>{"begin 0 " + std::to_string(messageSize),
                                                   "end 0 " + std::to_string(messageSize)}));
  EXPECT_TRUE(own.events.empty());
  // The redirect is in force only during the message fetch and is back to null here.
  EXPECT_EQ(client.WorkRedirect, nullptr);
}

TEST_F(Retrieve, FailedLiteralReadStillEndsTheReportAndRestoresTheRedirect) {
  // A redirect that is already set lets the test tell restoring the old value from merely clearing
  // it.
  TIdComponent outer;
  client.WorkRedirect = &outer;
  script.IO().CloseWhenInputEnds = true;
  // The server announces far more than it sends, then the connection ends.
  script.Expect("C4 FETCH 1 (RFC822)", "* 1 FETCH (RFC822 {2147483647}\r\n0123456789");
  WorkLog part;
  part.Attach(client, true);
  TIdMessage m;
  EXPECT_THROW(client.FetchMessage(1, m), EIdConnClosedGracefully);
  // The begin event reports the announced size, the end event what really came: the ten digits.
  EXPECT_EQ(part.events, (std::vector<std::string>{"begin 0 2147483647", "end 0 10"}));
  EXPECT_EQ(client.WorkRedirect, &outer);
  // The component is a local that is destroyed before the fixture's client, so the pointer must
  // not be left behind.
  client.WorkRedirect = nullptr;
}

// BYE comes in place of a tagged answer. The fetch raises instead of returning false, and the
// state shows that the server ended the session.
TEST_F(Retrieve, ByeDuringTheFetchDropsTheSession) {
  script.Expect("C4 FETCH 1 (RFC822)", "* BYE shutting down\r\n");
  TIdMessage m;
  EXPECT_THROW(client.FetchMessage(1, m), EIdDisconnectedProbablyIdledOut);
  EXPECT_EQ(client.SessionState, ssDroppedByServer);
}

// The EXISTS count from SELECT sets how many messages are fetched right after it, within the same
// OpenMailbox call.
TEST_F(Retrieve, OpenMailboxRetrievesOnSelect) {
  const std::string select = "* 2 EXISTS\r\nC4 OK [READ-WRITE] SELECT completed\r\n";
  client.RetrieveOnSelect = rsHeaders;
  script.Expect("C4 SELECT \"INBOX\"", select)
      .Expect("C5 FETCH 1 (RFC822.HEADER)", HeaderAnswer(1, 5))
      .Expect("C6 FETCH 2 (RFC822.HEADER)", HeaderAnswer(2, 6));
  EXPECT_TRUE(client.OpenMailbox(u"INBOX"));
  ASSERT_EQ(client.Mailbox().Messages->Count(), 2);
  EXPECT_EQ((*client.Mailbox().Messages)[1].Msg().Subject, u"m2");
  EXPECT_TRUE((*client.Mailbox().Messages)[1].Msg().Body().Empty());

  client.RetrieveOnSelect = rsMessages;
  // The answer is written out again because the string above contains tag C4, and this SELECT is
  // sent as C7.
  script.Expect("C7 SELECT \"INBOX\"", "* 2 EXISTS\r\nC7 OK [READ-WRITE] SELECT completed\r\n")
      .Expect("C8 FETCH 1 (RFC822)", MessageAnswer(1, 8))
      .Expect("C9 FETCH 2 (RFC822)", MessageAnswer(2, 9));
  EXPECT_TRUE(client.OpenMailbox(u"INBOX"));
  ASSERT_EQ(client.Mailbox().Messages->Count(), 2);  // emptied by the new SELECT first
  // The UID shows that whole messages were fetched this time, since the header answers carry none.
  EXPECT_EQ((*client.Mailbox().Messages)[0].Msg().UID, u"101");
  EXPECT_EQ(Lines((*client.Mailbox().Messages)[1].Msg().Body()),
            (std::vector<std::string>{"body 2"}));
  EXPECT_TRUE(script.Done());
}

}  // namespace
