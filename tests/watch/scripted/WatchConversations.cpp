/*
 * Plays the server's side of an IMAP session, one command line at a time. Serve picks the
 * connection's play, greets, then answers each line from the play's own answers or, where there is
 * none, from Sound. Each command word is recorded under the mutex before its answer goes out, so a
 * test thread blocked in WaitFor can wake while the answer is still unsent.
 */
#include "WatchConversations.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace idtest {

namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty.
std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

std::string LastWord(const std::string& line) {
  const size_t space = line.rfind(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

}  // namespace

// Needs at least one play. With two plays, connection index 5 is clamped to 1, the last.
const Play& WatchConversations::PlayFor(int index) const {
  return plays_[std::min(static_cast<size_t>(index), plays_.size() - 1)];
}

void WatchConversations::Saw(const std::string& command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
  }
  seen_.notify_all();
}

// Commands are kept for the object's lifetime and across connections, so one that came before the
// call satisfies the wait at once.
bool WatchConversations::WaitFor(const std::string& command, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return seen_.wait_for(lock, bound, [&] {
    return std::find(commands_.begin(), commands_.end(), command) != commands_.end();
  });
}

std::string WatchConversations::Sound(const Play& play, const std::string& command,
                                      const std::string& tag, const std::string& line) const {
  const std::string ok = tag + " OK " + command + " completed\r\n";
  if (command == "LOGIN" || command == "AUTHENTICATE" || command == "CAPABILITY") {
    return "* CAPABILITY " + play.Capabilities + "\r\n" + ok;
  }
  if (command == "SELECT") {
    return "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n" + tag +
           " OK [READ-WRITE] SELECT completed\r\n";
  }
  if (command == "SEARCH") return "* SEARCH 1 3\r\n" + ok;
  if (command == "STATUS") {
    // Skips the tag and the command word; the mailbox is echoed as sent, quotes included, but only
    // up to its first space.
    std::istringstream words(line);
    std::string skip, mailbox;
    words >> skip >> skip >> mailbox;
    return "* STATUS " + mailbox + " (MESSAGES 2 UNSEEN 1)\r\n" + ok;
  }
  // No tagged OK yet: it follows when the client sends DONE.
  if (command == "IDLE") return "+ idling\r\n";
  if (command == "NOOP" || command == "NOTIFY" || command == "ID" || command == "DONE") return ok;
  return tag + " BAD unexpected command\r\n";
}

void WatchConversations::Serve(ScriptedConn& conn) {
  const Play& play = PlayFor(conn.Index());
  Saw("CONNECT");
  if (play.Greeting.empty()) {
    conn.WaitForClose();
    return;
  }
  conn.SendLine(play.Greeting);
  std::string idleTag;
  std::string auth;
  for (;;) {
    const std::string line = conn.ReadLine();
    std::istringstream words(line);
    std::string tag, command;
    words >> tag >> command;
    // DONE comes without a tag, so it is the line's first word; its answer completes the IDLE and
    // must carry that command's tag.
    if (Upper(tag) == "DONE") {
      command = "DONE";
      tag = idleTag;
    }
    command = Upper(command);
    if (command == "AUTHENTICATE") auth = LastWord(line);
    if (command == "IDLE") idleTag = tag;
    Saw(command);
    const auto own = play.Answers.find(command);
    if (own == play.Answers.end() && command == "LOGOUT") {
      conn.Send("* BYE logging out\r\n" + tag + " OK LOGOUT completed\r\n");
      conn.Close();
      return;
    }
    if (own == play.Answers.end()) {
      conn.Send(Sound(play, command, tag, line));
      continue;
    }
    const Answer& answer = own->second;
    if (!answer.Text.empty()) {
      conn.Send(ReplaceAll(ReplaceAll(answer.Text, "{tag}", tag), "{auth}", auth));
    }
    switch (answer.Then) {
      case After::Continue:
        break;
      case After::Close:
        conn.Close(false);
        return;
      case After::Silence:
        conn.WaitForClose();
        return;
    }
  }
}

}  // namespace idtest
