// A second IMAP session for real-server tests: a plain socket to the server's plain listener,
// one command at a time, each answered up to its tagged line. It makes the changes a watching
// client must see (APPEND, STORE, EXPUNGE) independently of the client under test. Every read
// waits at most 10 s, so a server that falls silent fails the test instead of hanging it.
//
//   PlainImapPeer peer("127.0.0.1", server.ImapPort());
//   peer.Command("LOGIN alice secret");
//   peer.Append("INBOX", "Subject: hello\r\n\r\nText\r\n");
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PlainImapPeer {
 public:
  // Connects and reads the greeting; throws std::runtime_error on failure.
  PlainImapPeer(const std::string& address, int port);
  ~PlainImapPeer();
  PlainImapPeer(const PlainImapPeer&) = delete;
  PlainImapPeer& operator=(const PlainImapPeer&) = delete;

  // Sends the command and gives the untagged lines of its response; throws unless it ends OK.
  std::vector<std::string> Command(const std::string& command);
  // APPEND of the message (lines ending in CR LF) with the flags ("" or "\\Seen ..."), as a
  // non-synchronising literal (LITERAL+, which Dovecot offers).
  void Append(const std::string& mailbox, const std::string& message,
              const std::string& flags = "");
  // UNSEEN of the mailbox as STATUS gives it; -1 when the answer has none.
  int64_t StatusUnseen(const std::string& mailbox = "INBOX");

 private:
  [[noreturn]] static void Fail(const std::string& what);
  std::string ReadLine();
  void Receive();

  int fd_ = -1;
  int tags_ = 0;
  std::string buffer_;
};
