// The watch after a pushed change, against a scripted server over implicit TLS with the test CA:
// what the pushed lines settle is reported without a command, and the rest is asked right behind
// DONE in one write: the server reads DONE, the SEARCH and the STATUS before it answers any of
// them (a client that waits for DONE's answer first never gets one). Refusals, a BYE, answers
// out of order and answers in small pieces among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tls/IdSSLOpenSSL.h"
#include "support/ScriptedServer.h"
#include "support/TestCA.h"
#include "watch/IdMailboxWatch.h"

using namespace idimap;
using namespace idtest;

namespace {

using TFigures = std::vector<TIdMailboxFigures>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every wait for the watch; far above what any step takes, so only a hang reaches it.
constexpr auto kBound = seconds(20);

const std::string kStatusItems = " (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)";

struct PushCase {
  const char* name = "";
  std::string capabilities;
  // Before the push: INBOX holds 5 messages, those of this SEARCH answer unseen; Work 2/1.
  std::string firstSearch;
  // What the server pushes once IDLE has begun.
  std::string pushed;
  // The lines the watch sends right behind DONE, before the server answers anything; empty:
  // the pushed lines settle the figures, and the watch stays in IDLE.
  std::vector<std::string> behindDone;
  // The answers to the SEARCH and the STATUS behind DONE ("{tag}" is the command's tag).
  std::string searchAnswer = "* SEARCH 1 2 6\r\n{tag} OK done\r\n";
  std::string statusAnswer = "* STATUS Work (MESSAGES 3 UNSEEN 2)\r\n{tag} OK done\r\n";
  // The figures (INBOX, Work) after the push, fresh; or, with raised or stale, the text.
  std::vector<std::pair<int64_t, int64_t>> after;
  std::string raised{};
  std::string stale{};
  // The answers sent in pieces of three bytes, a TLS record each; the STATUS answer first.
  bool split = false;
  bool statusFirst = false;
};

void PrintTo(const PushCase& c, std::ostream* out) {
  *out << c.name;
}

std::string Tag(const std::string& line) {
  return line.substr(0, line.find(' '));
}

std::string ReplaceTag(std::string text, const std::string& tag) {
  for (size_t at = text.find("{tag}"); at != std::string::npos; at = text.find("{tag}")) {
    text.replace(at, 5, tag);
  }
  return text;
}

// The server of one case: sound answers to the session's start, the push on the first IDLE,
// and what arrives behind DONE read in full before anything is answered.
class PushServer {
 public:
  explicit PushServer(const PushCase& c) : case_(c) {}

  void Serve(ScriptedConn& conn) {
    conn.SendLine("* OK ready");
    std::string idleTag;
    for (;;) {
      const std::string line = conn.ReadLine();
      std::istringstream words(line);
      std::string tag, command;
      words >> tag >> command;
      if (command == "LOGIN") {
        conn.Send("* CAPABILITY " + case_.capabilities + "\r\n" + tag + " OK done\r\n");
      } else if (command == "SELECT") {
        conn.Send("* 5 EXISTS\r\n* 0 RECENT\r\n" + tag + " OK [READ-WRITE] done\r\n");
      } else if (command == "SEARCH") {
        conn.Send(ReplaceTag(case_.firstSearch + "\r\n{tag} OK done\r\n", tag));
      } else if (command == "STATUS") {
        conn.Send("* STATUS Work (MESSAGES 2 UNSEEN 1)\r\n" + tag + " OK done\r\n");
      } else if (command == "IDLE") {
        idleTag = tag;
        conn.Send("+ idling\r\n" + (pushes_++ == 0 ? case_.pushed : std::string()));
      } else if (tag == "DONE") {
        if (!AnswerBehindDone(conn, idleTag)) return;
      } else if (command == "LOGOUT") {
        conn.Send("* BYE logging out\r\n" + tag + " OK done\r\n");
        conn.Close();
        return;
      } else {
        conn.Send(tag + " OK done\r\n");
      }
    }
  }

  // What the server had received behind the first DONE when it began to answer.
  std::vector<std::string> Held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  // Reads every line the case expects behind DONE, then answers DONE and each of them; false
  // when the connection is to end.
  bool AnswerBehindDone(ScriptedConn& conn, const std::string& idleTag) {
    std::vector<std::string> lines;
    if (dones_++ == 0) {
      for (size_t k = 0; k < case_.behindDone.size(); ++k) lines.push_back(conn.ReadLine());
      std::lock_guard lock(mutex_);
      held_ = lines;
    }
    std::string search, status;
    for (const std::string& line : lines) {
      const bool isSearch = line.find(" SEARCH ") != std::string::npos;
      (isSearch ? search : status) +=
          ReplaceTag(isSearch ? case_.searchAnswer : case_.statusAnswer, Tag(line));
    }
    const std::string answers =
        idleTag + " OK idle done\r\n" + (case_.statusFirst ? status + search : search + status);
    if (!case_.split) {
      conn.Send(answers);
    } else {
      for (size_t at = 0; at < answers.size(); at += 3) {
        conn.Send(answers.substr(at, 3));
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    if (answers.find("* BYE") != std::string::npos) {
      conn.Close();
      return false;
    }
    return true;
  }

  const PushCase& case_;
  int pushes_ = 0;
  int dones_ = 0;
  std::mutex mutex_;
  std::vector<std::string> held_;
};

PushCase Make(const char* name, std::string capabilities, std::string firstSearch,
              std::string pushed, std::vector<std::string> behindDone) {
  PushCase c;
  c.name = name;
  c.capabilities = std::move(capabilities);
  c.firstSearch = std::move(firstSearch);
  c.pushed = std::move(pushed);
  c.behindDone = std::move(behindDone);
  return c;
}

std::vector<PushCase> PushCases() {
  const std::string idle = "IMAP4rev1 IDLE";
  const std::string notify = "IMAP4rev1 IDLE NOTIFY";
  const std::string search = "C6 SEARCH UNSEEN";
  const std::string status = "C7 STATUS \"Work\"" + kStatusItems;
  const std::vector<std::string> both{search, status};
  PushCase split =
      Make("ExistsAnswersInPieces", idle, "* SEARCH 1 2", "* 6 EXISTS\r\n* 1 RECENT\r\n", both);
  split.after = {{6, 3}, {3, 2}};
  split.split = true;
  PushCase reordered = split;
  reordered.name = "ExistsStatusAnsweredFirst";
  reordered.split = false;
  reordered.statusFirst = true;
  PushCase noStatus = Make("StatusRefusedBehindDone", idle, "* SEARCH 1 2", "* 6 EXISTS\r\n", both);
  noStatus.statusAnswer = "{tag} NO [NONEXISTENT] Work is gone\r\n";
  noStatus.raised = "The server refused the mailbox Work: [NONEXISTENT] Work is gone";
  PushCase noSearch = Make("SearchRefusedBehindDone", idle, "* SEARCH 1 2", "* 6 EXISTS\r\n", both);
  noSearch.searchAnswer = "{tag} NO [SERVERBUG] cannot search\r\n";
  noSearch.after = {{6, -1}, {3, 2}};
  PushCase bye = Make("ByeBehindDone", idle, "* SEARCH 1 2", "* 6 EXISTS\r\n", both);
  bye.searchAnswer = "* BYE going away for maintenance\r\n";
  bye.stale = "going away for maintenance";

  PushCase exists = Make("Exists", idle, "* SEARCH 1 2", "* 6 EXISTS\r\n* 1 RECENT\r\n", both);
  exists.after = {{6, 3}, {3, 2}};
  PushCase flagged = Make("ExistsWithTheNewFlags", idle, "* SEARCH 1 2",
                          "* 6 EXISTS\r\n* 6 FETCH (UID 9 FLAGS ())\r\n", {});
  flagged.after = {{6, 3}, {2, 1}};
  PushCase seen = Make("FlagsOfAMessageOfUnknownState", idle, "* SEARCH 1 2",
                       "* 2 FETCH (FLAGS (\\Seen))\r\n", both);
  seen.searchAnswer = "* SEARCH 1\r\n{tag} OK done\r\n";
  seen.after = {{5, 1}, {3, 2}};
  PushCase unread =
      Make("FlagsWhereEveryMessageIsSeen", idle, "* SEARCH", "* 3 FETCH (FLAGS ())\r\n", {});
  unread.after = {{5, 1}, {2, 1}};
  PushCase expunged =
      Make("ExpungeWhereEveryMessageIsSeen", idle, "* SEARCH", "* 2 EXPUNGE\r\n", {});
  expunged.after = {{4, 0}, {2, 1}};
  PushCase gone =
      Make("ExpungeOfAMessageOfUnknownState", idle, "* SEARCH 1 2", "* 1 EXPUNGE\r\n", both);
  gone.searchAnswer = "* SEARCH 1\r\n{tag} OK done\r\n";
  gone.after = {{4, 1}, {3, 2}};
  // With NOTIFY the tags move by one (C3 NOTIFY), and only what a STATUS line lacks is asked.
  PushCase pushedStatus =
      Make("NotifyStatus", notify, "* SEARCH 1 2", "* STATUS Work (MESSAGES 4 UNSEEN 3)\r\n", {});
  pushedStatus.after = {{5, 2}, {4, 3}};
  PushCase partStatus =
      Make("NotifyStatusWithoutUnseen", notify, "* SEARCH 1 2", "* STATUS Work (MESSAGES 4)\r\n",
           {"C7 STATUS \"Work\"" + kStatusItems});
  partStatus.statusAnswer = "* STATUS Work (MESSAGES 4 UNSEEN 2)\r\n{tag} OK done\r\n";
  partStatus.after = {{5, 2}, {4, 2}};
  return {exists,     flagged, seen,      unread,   expunged, gone, pushedStatus,
          partStatus, split,   reordered, noStatus, noSearch, bye};
}

// The watch on a thread of its own, its reports kept; the destructor stops it.
class Watching {
 public:
  explicit Watching(TIdMailboxWatchSettings settings)
      : watch_(std::move(settings), [this](const TFigures& figures) {
          std::lock_guard lock(mutex_);
          reports_.push_back(figures);
          changed_.notify_all();
        }) {
    thread_ = std::thread([this] {
      try {
        watch_.Run();
      } catch (const std::exception& error) {
        std::lock_guard lock(mutex_);
        raised_ = error.what();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~Watching() {
    watch_.Stop();
    thread_.join();
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  template <class Done>
  bool Until(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return done(reports_, ended_); });
  }
  std::string Raised() {
    std::lock_guard lock(mutex_);
    return raised_;
  }

 private:
  TIdMailboxWatch watch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TFigures> reports_;
  std::string raised_;
  bool ended_ = false;
  std::thread thread_;
};

bool FreshWith(const TFigures& f, const std::vector<std::pair<int64_t, int64_t>>& counts) {
  if (f.size() != counts.size()) return false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (!f[i].Fresh || f[i].Messages != counts[i].first || f[i].Unseen != counts[i].second) {
      return false;
    }
  }
  return true;
}

std::string Describe(const TFigures& f) {
  std::string text;
  for (const TIdMailboxFigures& m : f) {
    text += ToUtf8(m.Mailbox) + " " + std::to_string(m.Messages) + "/" + std::to_string(m.Unseen) +
            (m.Fresh ? " fresh; " : " stale (" + ToUtf8(m.Error) + "); ");
  }
  return text;
}

class WatchPush : public ::testing::TestWithParam<PushCase> {
 protected:
  TestCA ca_;
};

TEST_P(WatchPush, AsksOnlyWhatThePushLeavesUnknownInOneWrite) {
  const PushCase& c = GetParam();
  PushServer play(c);
  ScriptedServer server({.Mode = ScriptedServer::Security::ImplicitTLS,
                         .TLS = {ca_.Localhost()},
                         .Handler = [&play](ScriptedConn& conn) { play.Serve(conn); }});
  TIdMailboxWatchSettings settings;
  settings.Host = u"127.0.0.1";
  settings.Port = server.Port();
  settings.Username = u"alice";
  settings.Secret = [] { return String(u"secret"); };
  settings.Mailboxes = {u"INBOX", u"Work"};
  // One session, Work read by STATUS behind it; no renewal or poll within the test's time.
  settings.MaxConnections = 1;
  settings.PollIntervalMs = 600000;
  settings.MaxBackoffMs = 60000;
  settings.Transport = [this]() -> std::unique_ptr<TIdIOHandler> {
    auto tls = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
    tls->SSLOptions.RootCertFile = FromUtf8(ca_.CAFile());
    return tls;
  };
  Watching watch(std::move(settings));
  std::string last;
  const bool done = watch.Until([&](const std::vector<TFigures>& reports, bool ended) {
    if (!reports.empty()) last = Describe(reports.back());
    if (!c.raised.empty()) return ended;
    if (!c.stale.empty()) {
      return !reports.empty() && !reports.back()[0].Fresh &&
             ToUtf8(reports.back()[0].Error).find(c.stale) != std::string::npos;
    }
    return !reports.empty() && FreshWith(reports.back(), c.after);
  });
  EXPECT_TRUE(done) << "last report: " << last;
  if (!c.raised.empty()) {
    EXPECT_NE(watch.Raised().find(c.raised), std::string::npos) << watch.Raised();
  }
  const std::vector<std::string> lines = server.ReceivedLines();
  if (c.behindDone.empty()) {
    // Settled by the lines: IDLE goes on, and no command has been sent since it began.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(server.ReceivedLines().back().find(" IDLE"), 2u) << server.ReceivedLines().back();
    return;
  }
  EXPECT_EQ(play.Held(), c.behindDone);
  if (!c.raised.empty()) {
    EXPECT_EQ(lines.back().find(" LOGOUT"), 2u) << lines.back();
  }
}

INSTANTIATE_TEST_SUITE_P(Pushes, WatchPush, ::testing::ValuesIn(PushCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
