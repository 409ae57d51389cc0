// WithSession over memory transcripts: the session is closed with LOGOUT on every path out of
// the work, and a failing LOGOUT's error is the one that leaves.
#include "Protocols/IdIMAP4SessionScope.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/ImapTranscript.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

using Strings = std::vector<std::string>;

const std::string Greeting = "* OK ready\r\n";
// The capabilities come as an untagged line, so the client has no need to ask for them and the
// next command is C2, the tag written into Logout.
const std::string LoggedIn = "* CAPABILITY IMAP4rev1\r\nC1 OK done\r\n";
const std::string Logout = "* BYE bye\r\nC2 OK done\r\n";

class SessionScope : public ::testing::Test {
 protected:
  SessionScope() : script(client) {
    client.Username = u"joe";
    client.Password = u"secret";
  }
  void ExpectClosed() {
    EXPECT_FALSE(script.IO().Connected());
    EXPECT_EQ(client.SessionState, ssNonAuthenticated);
  }

  // Declared before the transcript, which takes the client in its constructor: members are built
  // in this order and destroyed in the reverse.
  TIdIMAP4 client;
  ImapTranscript script;
};

TEST_F(SessionScope, GivesTheWorksResultAfterLogout) {
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"secret\"", LoggedIn)
      .Expect("C2 LOGOUT", Logout);
  const int result = WithSession(client, true, [this] {
    // Checked inside the work, because the logout has already reset the state by the time
    // WithSession returns.
    EXPECT_EQ(client.SessionState, ssAuthenticated);
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_TRUE(script.Done());
  ExpectClosed();
}

TEST_F(SessionScope, WorkThatRaisesIsFollowedByLogoutAndItsErrorGoesOn) {
  script.Server(Greeting)
      .Expect("C1 LOGIN \"joe\" \"secret\"", LoggedIn)
      .Expect("C2 LOGOUT", Logout);
  EXPECT_EQ(RaisedMessage<std::runtime_error>(
                [this] { WithSession(client, true, [] { throw std::runtime_error("work"); }); }),
            "work");
  EXPECT_TRUE(script.Done());
  ExpectClosed();
}

TEST_F(SessionScope, FailingLogoutReplacesTheErrorOfTheWorkAndEndsTheSessionAlike) {
  struct Row {
    const char* what;
    bool workRaises;
  } rows[] = {{"work raised", true}, {"work returned", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A session uses up its script and closes its connection, so each row builds a fresh pair
    // instead of sharing the fixture's.
    TIdIMAP4 other;
    other.Username = u"joe";
    ImapTranscript s(other);
    // No password is set, so LOGIN carries the user name alone. The empty answer to LOGOUT ends
    // the input where the tagged reply is due, which gives the closed-connection error in both
    // rows.
    s.Server(Greeting).Expect("C1 LOGIN \"joe\"", LoggedIn).Expect("C2 LOGOUT", "");
    EXPECT_EQ(RaisedMessage<EIdConnClosedGracefully>([&] {
                WithSession(other, true, [&] {
                  if (row.workRaises) throw std::runtime_error("work");
                });
              }),
              "Connection Closed Gracefully.");
    EXPECT_FALSE(s.IO().Connected());
    EXPECT_EQ(other.SessionState, ssNonAuthenticated);
  }
}

TEST_F(SessionScope, FailedOpenRunsNoWorkAndSendsNoLogout) {
  // The server closes before its greeting.
  bool ran = false;
  EXPECT_EQ(RaisedMessage<EIdConnClosedGracefully>(
                [&] { WithSession(client, true, [&] { ran = true; }); }),
            "Connection Closed Gracefully.");
  EXPECT_FALSE(ran);
  // An empty list shows that neither LOGIN nor LOGOUT went out.
  EXPECT_TRUE(script.Sent().empty());
  ExpectClosed();
}

}  // namespace
