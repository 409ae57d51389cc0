// The desktop notifier against a real session bus (a dbus-daemon of the test's own) and a
// notification server of the test's own on it, which records every call.
#include "notify/InboxNotifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "notify/NotificationServer.h"
#include "notify/PrivateSessionBus.h"
#include "support/TempFolder.h"

namespace inboxcount {
namespace {

using idtest::NotificationServer;
using idtest::RecordedCall;
using namespace std::chrono_literals;

// Waits up to ten seconds for what, checking every 10 ms.
template <typename Condition>
bool Eventually(Condition what) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!what()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TNewMailNotice Mail(uint32_t uid, std::string from = "Zoë Example",
                    std::string subject = "Lunch on Friday?", std::string mailbox = "INBOX") {
  return {std::move(mailbox), uid, std::move(from), std::move(subject)};
}

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() { bus_.MakeSessionBus(); }

  void StartServer(std::vector<std::string> capabilities, bool answerNotify = true) {
    server_ = std::make_unique<NotificationServer>(
        bus_.Address(), NotificationServer::Options{std::move(capabilities), answerNotify});
  }
  std::unique_ptr<TDesktopNotifier> Connect(const TNotifierOptions& options = {}) {
    std::ostringstream warnings;
    auto notifier = TDesktopNotifier::Connect(options, warnings);
    EXPECT_NE(notifier, nullptr);
    EXPECT_EQ(warnings.str(), "");
    return notifier;
  }
  // The id the server gave the n-th notification (from 1), once it came.
  uint32_t NotifiedId(size_t n) {
    const auto calls = server_->WaitForCalls("Notify", n);
    if (calls.size() < n) {
      ADD_FAILURE() << "notification " << n << " never came";
      return 0;
    }
    return calls[n - 1].Id;
  }
  // The ids of the notifications closed, once at least atLeast were, in order of their ids (a
  // notification read before its id came is closed when the id comes).
  std::vector<uint32_t> ClosedIds(size_t atLeast) {
    std::vector<uint32_t> ids;
    for (const RecordedCall& call : server_->WaitForCalls("CloseNotification", atLeast)) {
      ids.push_back(call.Id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  idtest::PrivateSessionBus bus_;
  std::unique_ptr<NotificationServer> server_;
};

TEST_F(NotifierTest, NotifiesWithTheNamesAndHintsOfNewMailAndAsksCapabilitiesOnce) {
  StartServer({"body"});
  auto notifier = Connect();
  notifier->Arrived({Mail(7)});
  notifier->Arrived({Mail(8, "bob@example.org", "Minutes")});
  const auto calls = server_->WaitForCalls("Notify", 2);
  ASSERT_EQ(calls.size(), 2u);
  const RecordedCall& call = calls[0];
  EXPECT_EQ(call.AppName, "inbox-count");
  EXPECT_EQ(call.ReplacesId, 0u);
  EXPECT_EQ(call.Icon, "mail-unread");
  EXPECT_EQ(call.Summary, "Zoë Example");
  EXPECT_EQ(call.Body, "Lunch on Friday?");
  EXPECT_TRUE(call.Actions.empty());
  const std::map<std::string, std::string> hints{
      {"category", "s:email.arrived"}, {"desktop-entry", "s:inbox-count"}, {"urgency", "y:1"}};
  EXPECT_EQ(call.Hints, hints);
  EXPECT_EQ(call.ExpireTimeout, -1);
  EXPECT_EQ(calls[1].Summary, "bob@example.org");
  EXPECT_EQ(calls[1].Body, "Minutes");
  EXPECT_EQ(server_->Calls("GetCapabilities").size(), 1u);
}

struct TextCase {
  const char* name;
  std::vector<std::string> capabilities;
  bool nameMailbox;
  TNewMailNotice message;
  std::string summary;
  std::string body;
};

class NotifierTextTest : public NotifierTest, public ::testing::WithParamInterface<TextCase> {};

// What a sender writes shows as those characters: escaped where the server reads the body as
// markup, left as it is where it does not; the summary is plain text to every server.
TEST_P(NotifierTextTest, ShowsSenderAndSubjectAsWritten) {
  const TextCase& row = GetParam();
  StartServer(row.capabilities);
  auto notifier = Connect({.OnClick = "", .NameMailbox = row.nameMailbox});
  notifier->Arrived({row.message});
  const auto calls = server_->WaitForCalls("Notify", 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Summary, row.summary);
  EXPECT_EQ(calls[0].Body, row.body);
}

const std::vector<std::string> kMarkup{"body", "body-markup"};
const std::vector<std::string> kNoMarkup{"body"};

INSTANTIATE_TEST_SUITE_P(
    Rows, NotifierTextTest,
    ::testing::Values(
        TextCase{"markup escaped", kMarkup, false, Mail(1, "Eve", "<b>bold</b> & co"), "Eve",
                 "&lt;b&gt;bold&lt;/b&gt; &amp; co"},
        TextCase{"no markup: left alone", kNoMarkup, false, Mail(1, "Eve", "<b>bold</b> & co"),
                 "Eve", "<b>bold</b> & co"},
        TextCase{"quotes escaped", kMarkup, false, Mail(1, "Eve", "He said \"hi\" & it's"), "Eve",
                 "He said &quot;hi&quot; &amp; it&apos;s"},
        TextCase{"entity stays text", kMarkup, false, Mail(1, "Eve", "&lt;"), "Eve", "&amp;lt;"},
        TextCase{"summary plain", kMarkup, false, Mail(1, "<i>Eve</i>", "Hi"), "<i>Eve</i>", "Hi"},
        TextCase{"mailbox named, escaped", kMarkup, true, Mail(1, "Eve", "Hi", "Lists/<dev>"),
                 "Eve", "Hi\nin Lists/&lt;dev&gt;"},
        TextCase{"mailbox named", kNoMarkup, true, Mail(1, "Eve", "Hi", "Lists/<dev>"), "Eve",
                 "Hi\nin Lists/<dev>"},
        TextCase{"broken UTF-8 replaced", kNoMarkup, false, Mail(1, "Ren\xC3", "caf\xE9!"),
                 "Ren\uFFFD", "caf\uFFFD!"},
        TextCase{"NUL dropped", kNoMarkup, false, Mail(1, std::string("Ev\0e", 4), "Hi"), "Eve",
                 "Hi"},
        TextCase{"nothing given", kNoMarkup, false, Mail(1, "", ""), "Unknown sender",
                 "(no subject)"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

struct GroupCase {
  std::vector<std::string> senders;
  // The notifications expected: summary and body each.
  std::vector<std::pair<std::string, std::string>> shown;
};

class NotifierGroupTest : public NotifierTest, public ::testing::WithParamInterface<GroupCase> {};

// Up to three new messages of one change are a notification each; more are one that counts them.
TEST_P(NotifierGroupTest, GroupsMoreThanThreeMessages) {
  const GroupCase& row = GetParam();
  StartServer({"body"});
  auto notifier = Connect();
  std::vector<TNewMailNotice> messages;
  for (const std::string& sender : row.senders) {
    messages.push_back(Mail(uint32_t(messages.size() + 1), sender, "Subject"));
  }
  notifier->Arrived(messages);
  // A notification after them marks the end of theirs.
  notifier->Arrived({Mail(100, "Marker", "End")});
  const auto calls = server_->WaitForCalls("Notify", row.shown.size() + 1);
  ASSERT_EQ(calls.size(), row.shown.size() + 1);
  for (size_t i = 0; i < row.shown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].Summary, row.shown[i].first);
    EXPECT_EQ(calls[i].Body, row.shown[i].second);
  }
  EXPECT_EQ(calls.back().Summary, "Marker");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NotifierGroupTest,
    ::testing::Values(GroupCase{{"Ann", "Bob", "Cy"},
                                {{"Ann", "Subject"}, {"Bob", "Subject"}, {"Cy", "Subject"}}},
                      GroupCase{{"Ann", "Bob", "Cy", "Di"},
                                {{"4 new messages in INBOX", "From Ann, Bob, Cy and others"}}},
                      GroupCase{{"Ann", "Ann", "Bob", "Cy", "Di", "Ed"},
                                {{"6 new messages in INBOX", "From Ann, Bob, Cy and others"}}},
                      GroupCase{{"Ann", "Bob", "Ann", "Bob", "Ann"},
                                {{"5 new messages in INBOX", "From Ann, Bob"}}},
                      GroupCase{{}, {}}));

TEST_F(NotifierTest, SeenClosesTheMessagesNotificationOnly) {
  StartServer({"body"});
  auto notifier = Connect();
  notifier->Arrived({Mail(1)});
  notifier->Arrived({Mail(2)});
  const uint32_t first = NotifiedId(1), second = NotifiedId(2);
  notifier->Seen("INBOX", 2);
  notifier->Seen("INBOX", 9);  // never notified
  notifier->Seen("Other", 1);  // the same UID in another mailbox
  notifier->Seen("INBOX", 2);  // closed already
  notifier->Seen("INBOX", 1);
  EXPECT_EQ(ClosedIds(2), (std::vector<uint32_t>{first, second}));
  // Seen again after all: nothing more.
  notifier->Arrived({Mail(3)});
  notifier->Seen("INBOX", 1);
  notifier->Seen("INBOX", 3);
  EXPECT_EQ(ClosedIds(3), (std::vector<uint32_t>{first, second, NotifiedId(3)}));
}

// Read before the server gave the notification's id: it is closed as soon as the id comes.
TEST_F(NotifierTest, SeenAtOnceClosesOnceTheIdComes) {
  StartServer({"body"});
  auto notifier = Connect();
  notifier->Arrived({Mail(1)});
  notifier->Seen("INBOX", 1);
  EXPECT_EQ(ClosedIds(1), std::vector<uint32_t>{NotifiedId(1)});
}

// A notification the server says is gone (expired, dismissed) is not closed again.
TEST_F(NotifierTest, SeenAfterTheServerClosedItSendsNothing) {
  StartServer({"body"});
  auto notifier = Connect();
  notifier->Arrived({Mail(1)});
  const uint32_t first = NotifiedId(1);
  server_->CloseFromServer(first, 1);
  // The server's signal came before its answer to the next Notify, so once the next one is
  // closed the notifier has seen the signal.
  notifier->Arrived({Mail(2)});
  notifier->Seen("INBOX", 2);
  const uint32_t second = NotifiedId(2);
  ASSERT_EQ(ClosedIds(1), std::vector<uint32_t>{second});
  notifier->Seen("INBOX", 1);
  notifier->Arrived({Mail(3)});
  notifier->Seen("INBOX", 3);
  EXPECT_EQ(ClosedIds(2), (std::vector<uint32_t>{second, NotifiedId(3)}));
}

// A notification of several messages stays while any of them is unread.
TEST_F(NotifierTest, GroupClosesOnceAllItsMessagesAreSeen) {
  StartServer({"body"});
  auto notifier = Connect();
  notifier->Arrived({Mail(1), Mail(2), Mail(3), Mail(4)});
  const uint32_t group = NotifiedId(1);
  for (uint32_t uid : {1, 2, 3}) notifier->Seen("INBOX", uid);
  notifier->Arrived({Mail(10)});
  notifier->Seen("INBOX", 10);
  const uint32_t marker = NotifiedId(2);
  ASSERT_EQ(ClosedIds(1), std::vector<uint32_t>{marker});
  notifier->Seen("INBOX", 4);
  EXPECT_EQ(ClosedIds(2), (std::vector<uint32_t>{group, marker}));
}

// Sends from several threads at once, as the watch's sessions report.
TEST_F(NotifierTest, TakesReportsFromSeveralThreads) {
  StartServer({"body"});
  auto notifier = Connect();
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&notifier, t] {
      for (uint32_t i = 0; i < 25; ++i) {
        notifier->Arrived({Mail(t * 100 + i, "Sender " + std::to_string(t), std::to_string(i))});
        if (i % 5 == 4) notifier->Seen("INBOX", t * 100 + i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto calls = server_->WaitForCalls("Notify", 100);
  ASSERT_EQ(calls.size(), 100u);
  std::set<std::pair<std::string, std::string>> shown;
  for (const RecordedCall& call : calls) shown.insert({call.Summary, call.Body});
  EXPECT_EQ(shown.size(), 100u);
  EXPECT_EQ(ClosedIds(20).size(), 20u);
}

// A hung server (Notify never answered) holds neither the caller nor the notifier's end.
TEST_F(NotifierTest, EndsAtOnceWhileTheServerHangs) {
  StartServer({"body"}, /*answerNotify=*/false);
  auto notifier = Connect();
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t uid = 1; uid <= 5; ++uid) notifier->Arrived({Mail(uid)});
  notifier->Seen("INBOX", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(server_->WaitForCalls("Notify", 5).size(), 5u);
  const auto end = std::chrono::steady_clock::now();
  notifier.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - end, 3s);
}

// The session bus going away ends the notifications, not the watch: the notifier's members
// still return and it ends.
TEST(NotifierBusLostTest, GoesOnWithoutTheBus) {
  auto bus = std::make_unique<idtest::PrivateSessionBus>();
  bus->MakeSessionBus();
  auto server = std::make_unique<NotificationServer>(bus->Address(), NotificationServer::Options{});
  std::ostringstream warnings;
  auto notifier = TDesktopNotifier::Connect({}, warnings);
  ASSERT_NE(notifier, nullptr);
  notifier->Arrived({Mail(1)});
  ASSERT_EQ(server->WaitForCalls("Notify", 1).size(), 1u);
  bus.reset();
  notifier->Arrived({Mail(2)});
  notifier->Seen("INBOX", 1);
  const auto end = std::chrono::steady_clock::now();
  notifier.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - end, 3s);
  server.reset();
}

struct ClickCase {
  const char* name;
  std::string mailbox;
};

class NotifierClickTest : public NotifierTest, public ::testing::WithParamInterface<ClickCase> {
 protected:
  // The command a click runs, in the test's folder (where a name that ran as a command would
  // leave the file pwned): writes its pid, then the mailbox and UID it was given.
  std::string Command() const {
    return "cd " + folder_.Path() +
           " && echo $$ > pid && printf '%s|%s' \"$INBOX_COUNT_MAILBOX\" \"$INBOX_COUNT_UID\" "
           "> clicked.tmp && mv clicked.tmp clicked";
  }
  std::string Clicked() const { return folder_.Path() + "/clicked"; }

  idtest::TempFolder folder_;
};

// A click runs the user's command with the message in its environment: whatever the mailbox's
// name holds, it stays data and never becomes part of a command line. The command is waited for.
TEST_P(NotifierClickTest, ClickRunsTheCommandWithTheMessageInItsEnvironment) {
  const ClickCase& row = GetParam();
  StartServer({"body", "actions"});
  ::setenv("INBOX_COUNT_UID", "stale", 1);
  auto notifier = Connect({.OnClick = Command(), .NameMailbox = false});
  notifier->Arrived({Mail(42, "Eve", "Hi", row.mailbox)});
  const auto calls = server_->WaitForCalls("Notify", 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Actions, (std::vector<std::string>{"default", "Open"}));
  server_->InvokeAction(calls[0].Id, "default");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(Clicked()); }));
  EXPECT_EQ(FileText(Clicked()), row.mailbox + "|42");
  EXPECT_EQ(folder_.Files().count("pwned"), 0u);
  const std::string pid = FileText(folder_.Path() + "/pid");
  ASSERT_FALSE(pid.empty());
  // Reaped: a child that ended but was not waited for stays in /proc as a zombie.
  EXPECT_TRUE(Eventually([&] {
    struct stat info;
    return ::stat(("/proc/" + pid.substr(0, pid.find('\n'))).c_str(), &info) != 0;
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NotifierClickTest,
    ::testing::Values(ClickCase{"plain", "INBOX"}, ClickCase{"hierarchy", "Lists/dev"},
                      ClickCase{"non_ascii", "Zoë/Ünïcödé"},
                      ClickCase{"substitution", "$(touch pwned)"},
                      ClickCase{"metacharacters", "`touch pwned`; touch pwned & | > \"'\\ *"},
                      ClickCase{"option", "-n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the default action of one of its own notifications runs the command; a notification of
// several messages gives the first of them.
TEST_F(NotifierTest, ClickOfAGroupGivesItsFirstMessage) {
  idtest::TempFolder folder;
  StartServer({"body", "actions"});
  const std::string runs = folder.Path() + "/runs";
  auto notifier = Connect({.OnClick = "echo \"$INBOX_COUNT_MAILBOX $INBOX_COUNT_UID\" >> " + runs,
                           .NameMailbox = false});
  notifier->Arrived({Mail(11), Mail(12), Mail(13), Mail(14), Mail(15)});
  const uint32_t group = NotifiedId(1);
  server_->InvokeAction(group + 100, "default");  // not ours
  server_->InvokeAction(group, "reply");          // not the default action
  server_->InvokeAction(group, "default");
  ASSERT_TRUE(Eventually([&] { return FileText(runs) == "INBOX 11\n"; })) << FileText(runs);
}

struct ActionsCase {
  std::vector<std::string> capabilities;
  std::string onClick;
  std::vector<std::string> actions;
};

class NotifierActionsTest : public NotifierTest,
                            public ::testing::WithParamInterface<ActionsCase> {};

// A default action only where the server offers actions and there is a command to run.
TEST_P(NotifierActionsTest, OffersTheDefaultActionWhereItCanRun) {
  const ActionsCase& row = GetParam();
  StartServer(row.capabilities);
  auto notifier = Connect({.OnClick = row.onClick, .NameMailbox = false});
  notifier->Arrived({Mail(1)});
  const auto calls = server_->WaitForCalls("Notify", 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Actions, row.actions);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NotifierActionsTest,
    ::testing::Values(ActionsCase{{"body", "actions"}, "true", {"default", "Open"}},
                      ActionsCase{{"body"}, "true", {}}, ActionsCase{{"body", "actions"}, "", {}}));

struct NoBusCase {
  const char* name;
  const char* address;  // DBUS_SESSION_BUS_ADDRESS; nullptr: unset
};

class NotifierNoBusTest : public ::testing::TestWithParam<NoBusCase> {};

// Without a session bus: one line on the warnings, no notifier.
TEST_P(NotifierNoBusTest, WarnsOnceAndGivesNone) {
  const NoBusCase& row = GetParam();
  idtest::TempFolder runtime;  // a runtime folder without a bus in it
  ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  if (row.address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", row.address, 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  std::ostringstream warnings;
  EXPECT_EQ(TDesktopNotifier::Connect({}, warnings), nullptr);
  const std::string text = warnings.str();
  EXPECT_TRUE(text.starts_with("No desktop notifications: no session bus (")) << text;
  EXPECT_TRUE(text.ends_with(").\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NotifierNoBusTest,
    ::testing::Values(NoBusCase{"no_socket", "unix:path=/nonexistent/inbox-count/bus"},
                      NoBusCase{"unset", nullptr}, NoBusCase{"not_an_address", "nonsense"}),
    [](const auto& info) { return std::string(info.param.name); });

// A session bus without a notification server: one line on the warnings, no notifier.
TEST_F(NotifierTest, WithoutANotificationServerWarnsOnceAndGivesNone) {
  std::ostringstream warnings;
  EXPECT_EQ(TDesktopNotifier::Connect({}, warnings), nullptr);
  const std::string text = warnings.str();
  EXPECT_TRUE(
      text.starts_with("No desktop notifications: no notification server on the session bus ("))
      << text;
  EXPECT_TRUE(text.ends_with(").\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace inboxcount
