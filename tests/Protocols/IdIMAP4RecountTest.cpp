// IDLE with a recount behind DONE, over memory transcripts: the one write, each answer read in
// order with its own tagged answer, refusals in their answers, a BYE or an answer out of order
// raised, and answers split into pieces of any size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Protocols/IdIMAP4.h"
#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

const std::string kStatusItems = " (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)";
const std::string kStatusWork = "C5 STATUS \"Work\"" + kStatusItems;
const std::string kStatusMore = "C6 STATUS \"More\"" + kStatusItems;

// A client over a memory transcript with INBOX selected (5 messages) and IDLE listed (and the
// capabilities given); every write the client makes is kept, and every update it hands over.
struct Session {
  explicit Session(std::initializer_list<const char16_t*> capabilities = {}) : script(client) {
    client.Connect();
    client.SessionState = ssSelected;
    client.Mailbox().TotalMessageCount = 5;
    client.CapabilitiesKnown = true;
    client.Capabilities().Add(u"IDLE");
    for (const char16_t* word : capabilities) client.Capabilities().Add(word);
    client.TagCounter = 2;
    client.MilliSecsToWaitToClearBuffer = 0;
    client.OnMailboxUpdate = [this](const TIdIMAP4Update& u) { updates.push_back(ToUtf8(u.Line)); };
    const auto answer = script.IO().OnWrite;
    script.IO().OnWrite = [this, answer](const std::string& bytes) {
      writes.push_back(bytes);
      answer(bytes);
    };
  }
  ~Session() {
    EXPECT_TRUE(script.Mismatches().empty()) << script.Mismatches()[0];
    EXPECT_TRUE(script.Done());
  }

  // IDLE begun and ended once the first update came, with this recount behind DONE.
  bool IdleThen(const TIdIMAP4Recount& recount) {
    const size_t before = updates.size();
    return client.IdleThenRecount(
        60000, 60000, [&] { return updates.size() > before; }, {}, [&] { return recount; }, answers,
        5);
  }

  TIdIMAP4 client;
  ImapTranscript script;
  std::vector<std::string> writes;
  std::vector<std::string> updates;
  TIdIMAP4RecountAnswers answers;
};

TIdIMAP4Recount CountAnd(std::vector<String> mailboxes) {
  TIdIMAP4Recount recount;
  recount.CountUnseen = true;
  recount.StatusOf = std::move(mailboxes);
  return recount;
}

// DONE, SEARCH and two STATUS in one write; each answer taken from its own response, in pieces
// of every size from a byte up (a line, a tag, a number split across reads).
TEST(Recount, DoneSearchAndStatusGoInOneWrite) {
  const std::string answered =
      "C3 OK Idle completed.\r\n* SEARCH 2 4 6\r\nC4 OK Search done\r\n"
      "* STATUS Work (MESSAGES 12 UNSEEN 3)\r\nC5 OK Status done\r\n"
      "* STATUS More (UNSEEN 0 MESSAGES 7)\r\nC6 OK Status done\r\n";
  for (size_t chunk : {0, 1, 2, 3, 7, 64}) {
    SCOPED_TRACE("pieces of " + std::to_string(chunk));
    Session s;
    s.script.ChunkSize(chunk)
        .Expect("C3 IDLE", "+ idling\r\n* 6 EXISTS\r\n")
        .Expect("DONE", "")
        .Expect("C4 SEARCH UNSEEN", "")
        .Expect(kStatusWork, "")
        .Expect(kStatusMore, answered);
    EXPECT_TRUE(s.IdleThen(CountAnd({u"Work", u"More"})));
    ASSERT_EQ(s.writes.size(), 2u);
    EXPECT_EQ(s.writes[1],
              "DONE\r\nC4 SEARCH UNSEEN\r\n" + kStatusWork + "\r\n" + kStatusMore + "\r\n");
    EXPECT_TRUE(s.answers.Sent);
    EXPECT_EQ(s.answers.Unseen, 3);
    ASSERT_EQ(s.answers.Status.size(), 2u);
    EXPECT_TRUE(s.answers.Status[0].Ok);
    EXPECT_EQ(ToUtf8(s.answers.Status[0].Status.Mailbox), "Work");
    EXPECT_EQ(s.answers.Status[0].Status.Messages, 12);
    EXPECT_EQ(s.answers.Status[0].Status.Unseen, 3);
    EXPECT_TRUE(s.answers.Status[1].Ok);
    EXPECT_EQ(s.answers.Status[1].Status.Messages, 7);
    EXPECT_EQ(s.answers.Status[1].Status.Unseen, 0);
    EXPECT_EQ(s.client.Mailbox().TotalMessageCount, 6);
  }
}

// With ESEARCH the count alone is asked for, under its own tag; nothing asked is DONE alone, as
// Idle sends it.
TEST(Recount, ESearchCountAndNothingAsked) {
  Session s({u"ESEARCH"});
  s.script.Expect("C3 IDLE", "+ idling\r\n* 6 EXISTS\r\n")
      .Expect("DONE", "C3 OK Idle completed.\r\n")
      .Expect("C4 SEARCH RETURN (COUNT) UNSEEN",
              "* ESEARCH (TAG \"C4\") COUNT 4\r\nC4 OK Search done\r\n");
  EXPECT_TRUE(s.IdleThen(CountAnd({})));
  EXPECT_EQ(s.answers.Unseen, 4);
  EXPECT_TRUE(s.answers.Status.empty());
  EXPECT_EQ(s.writes.back(), "DONE\r\nC4 SEARCH RETURN (COUNT) UNSEEN\r\n");

  s.script.Expect("C5 IDLE", "+ idling\r\n* 7 EXISTS\r\n")
      .Expect("DONE", "C5 OK Idle completed.\r\n");
  EXPECT_TRUE(s.IdleThen({}));
  EXPECT_FALSE(s.answers.Sent);
  EXPECT_EQ(s.writes.back(), "DONE\r\n");
}

// A refusal is the answer of its own command, with the server's words; the others are read as
// usual, and the untagged lines in between reach the update handler (a STATUS line as well, as
// StatusMailbox hands it over), not the answers.
TEST(Recount, RefusalsStayInTheirOwnAnswers) {
  Session s;
  s.script.Expect("C3 IDLE", "+ idling\r\n* 6 EXISTS\r\n")
      .Expect("DONE", "* 2 FETCH (FLAGS (\\Seen))\r\nC3 OK Idle completed.\r\n")
      .Expect("C4 SEARCH UNSEEN", "C4 NO [SERVERBUG] search failed\r\n")
      .Expect(
          kStatusWork,
          "* STATUS Other (MESSAGES 1 UNSEEN 1)\r\n* 7 EXISTS\r\nC5 NO [NONEXISTENT] no Work\r\n")
      .Expect(kStatusMore, "* STATUS More (MESSAGES 7 UNSEEN 2)\r\nC6 OK Status done\r\n");
  EXPECT_TRUE(s.IdleThen(CountAnd({u"Work", u"More"})));
  EXPECT_EQ(s.answers.Unseen, -1);
  ASSERT_EQ(s.answers.Status.size(), 2u);
  EXPECT_FALSE(s.answers.Status[0].Ok);
  EXPECT_EQ(ToUtf8(s.answers.Status[0].Code), "NO");
  EXPECT_EQ(Lines(s.answers.Status[0].ServerLines),
            (std::vector<std::string>{"[NONEXISTENT] no Work"}));
  EXPECT_TRUE(s.answers.Status[1].Ok);
  EXPECT_EQ(s.answers.Status[1].Status.Unseen, 2);
  EXPECT_EQ(s.updates,
            (std::vector<std::string>{"* 6 EXISTS", "* 2 FETCH (FLAGS (\\Seen))",
                                      "* STATUS Other (MESSAGES 1 UNSEEN 1)", "* 7 EXISTS",
                                      "* STATUS More (MESSAGES 7 UNSEEN 2)"}));
  EXPECT_EQ(s.client.Mailbox().TotalMessageCount, 7);
}

// DONE refused: Idle's false, and the answers behind it are still read, so the connection stays
// in step for the next command.
TEST(Recount, RefusedDoneStillReadsTheAnswersBehindIt) {
  Session s;
  s.script.Expect("C3 IDLE", "+ idling\r\n* 6 EXISTS\r\n")
      .Expect("DONE", "C3 BAD not idling\r\n")
      .Expect("C4 SEARCH UNSEEN", "* SEARCH 1\r\nC4 OK done\r\n")
      .Expect("C5 NOOP", "C5 OK done\r\n");
  EXPECT_FALSE(s.IdleThen(CountAnd({})));
  EXPECT_EQ(s.answers.Unseen, 1);
  EXPECT_TRUE(s.client.Noop());
}

struct FaultCase {
  const char* name;
  bool esearch;
  std::string answer;  // the server's bytes after DONE's OK
  std::string raised;  // what the client raises
  bool dropped;        // whether the session is ssDroppedByServer after it
  bool readToEnd;      // whether every answer was read before the error left
};

// A server may complete the commands in any order (RFC 3501 5.5): each answer is still taken
// from its own lines, the untagged ones routed by what they name.
TEST(Recount, AnswersInAnyOrderGoToTheirOwnCommands) {
  Session s({u"ESEARCH"});
  s.script.Expect("C3 IDLE", "+ idling\r\n* 6 EXISTS\r\n")
      .Expect("DONE", "C3 OK Idle completed.\r\n")
      .Expect("C4 SEARCH RETURN (COUNT) UNSEEN", "")
      .Expect(kStatusWork, "")
      .Expect(kStatusMore,
              "* STATUS More (MESSAGES 7 UNSEEN 2)\r\nC6 OK Status done\r\n"
              "* STATUS Work (MESSAGES 12 UNSEEN 3)\r\n* OK [ALERT] busy\r\n"
              "* ESEARCH (TAG \"C4\") COUNT 4\r\nC4 OK Search done\r\nC5 NO [ALERT] later\r\n");
  std::vector<std::string> alerts;
  s.client.OnAlert = [&](TObject*, const String& text) { alerts.push_back(ToUtf8(text)); };
  EXPECT_TRUE(s.IdleThen(CountAnd({u"Work", u"More"})));
  EXPECT_EQ(s.answers.Unseen, 4);
  ASSERT_EQ(s.answers.Status.size(), 2u);
  EXPECT_FALSE(s.answers.Status[0].Ok);
  EXPECT_EQ(Lines(s.answers.Status[0].ServerLines), (std::vector<std::string>{"[ALERT] later"}));
  EXPECT_TRUE(s.answers.Status[1].Ok);
  EXPECT_EQ(s.answers.Status[1].Status.Messages, 7);
  EXPECT_EQ(alerts, (std::vector<std::string>{"busy", "later"}));
}

// A BYE in the middle raises as it does in the single command; a tagged answer to no command
// sent is a protocol error; a SEARCH without its count raises once every answer has been read,
// so the connection is still in step.
TEST(Recount, FaultsInTheMiddleRaise) {
  const FaultCase cases[] = {
      {"ByeAfterSearch", false, "* SEARCH 1\r\nC4 OK done\r\n* BYE going away now\r\n",
       "Server has gracefully disconnected you, possibly because the connection was idle for too "
       "long.",
       true, false},
      {"TagOfNoCommand", false, "* SEARCH 1\r\nC4 OK done\r\nC9 OK Status done\r\n",
       "Unexpected: A tagged answer to no command waiting for one, offending line: C9 OK Status "
       "done",
       false, false},
      {"ESearchWithoutCount", true,
       "* ESEARCH (TAG \"C4\") MIN 1\r\nC4 OK done\r\n* STATUS Work (MESSAGES 1 UNSEEN 1)\r\n"
       "C5 OK done\r\n",
       "Unexpected: No COUNT in the answer to SEARCH RETURN (COUNT), offending line: ESEARCH (TAG "
       "\"C4\") MIN 1",
       false, true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    if (c.esearch) s.client.Capabilities().Add(u"ESEARCH");
    s.client.ReadTimeout = 200;
    s.script.Expect("C3 IDLE", "+ idling\r\n* 6 EXISTS\r\n")
        .Expect("DONE", "C3 OK Idle completed.\r\n")
        .Expect(c.esearch ? "C4 SEARCH RETURN (COUNT) UNSEEN" : "C4 SEARCH UNSEEN", "")
        .Expect(kStatusWork, c.answer);
    const Raised raised = RaisedAs<EIdException>([&] { s.IdleThen(CountAnd({u"Work"})); });
    EXPECT_EQ(raised.message, c.raised);
    EXPECT_EQ(s.client.SessionState == ssDroppedByServer, c.dropped);
    if (c.readToEnd) {
      EXPECT_EQ(s.client.IOHandler()->InputBufferSize(), 0u);
    }
  }
}

}  // namespace
