// A small IMAP server for the watch's scripted conversations: sound answers to every command the
// watch sends, and per command an answer of the case's own (a refusal, a BYE, silence, a drop).
// Served over implicit TLS by the scripted server, one connection after the other; a connection
// past the last play gets the last one again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/ScriptedServer.h"

namespace idtest {

// What the server does after an answer of a case's own.
enum class After {
  Continue,  // reads the next command
  Close,     // closes the connection
  Silence,   // answers nothing more: reads (and records) every line until the client closes
};

struct Answer {
  // The bytes sent; "{tag}" is the command's tag, "{auth}" the last word of the last
  // AUTHENTICATE line of the connection. Empty: nothing is sent.
  std::string Text{};
  After Then = After::Continue;
};

// One connection's behaviour.
struct Play {
  // The greeting line (CR LF added); empty: none, and the server then reads in silence.
  std::string Greeting = "* OK ready";
  // The capabilities given in the answer to LOGIN and AUTHENTICATE, and to CAPABILITY.
  std::string Capabilities = "IMAP4rev1 IDLE";
  // Answers of the case's own, by command word in upper case ("SELECT", "DONE", ...).
  std::map<std::string, Answer> Answers{};
};

// Every connection's commands recorded (through the scripted server), the first line of a
// command seen by the waiting test, the plays served.
class WatchConversations {
 public:
  explicit WatchConversations(std::vector<Play> plays) : plays_(std::move(plays)) {}

  // The handler for ScriptedServer::Options::Handler.
  void Serve(ScriptedConn& conn);

  // Waits until a line with this command word (or a connection, for "CONNECT") has come;
  // false after the bound.
  bool WaitFor(const std::string& command,
               std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  void Saw(const std::string& command);
  std::string Sound(const Play& play, const std::string& command, const std::string& tag,
                    const std::string& line) const;
  const Play& PlayFor(int index) const;

  std::vector<Play> plays_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<std::string> commands_;
};

}  // namespace idtest
