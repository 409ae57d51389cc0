/*
 * Speaks IMAP over one blocking socket, whose constructor returns only after a "* OK" greeting.
 * Command sends a tagged line and collects what ReadLine returns until that tag comes back;
 * StatusUnseen and Append are built on it. ReadLine takes its text from buffer_, which Receive
 * refills, so bytes that arrive past one line are kept for the next.
 */
#include "support/PlainImapPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>

PlainImapPeer::PlainImapPeer(const std::string& address, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  // The destructor does not run when a constructor throws, so the socket is closed here before the
  // exception goes on.
  try {
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) Fail("address " + address);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) Fail("connect");
    const std::string greeting = ReadLine();
    if (greeting.rfind("* OK", 0) != 0) throw std::runtime_error("peer greeting: " + greeting);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

PlainImapPeer::~PlainImapPeer() {
  ::close(fd_);
}

std::vector<std::string> PlainImapPeer::Command(const std::string& command) {
  const std::string tag = "p" + std::to_string(++tags_);
  const std::string wire = tag + " " + command + "\r\n";
  if (::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size())) {
    Fail("send");
  }
  std::vector<std::string> untagged;
  for (;;) {
    std::string line = ReadLine();
    // The space after the tag keeps "p1" from matching a line tagged "p10".
    if (line.rfind(tag + " ", 0) == 0) {
      if (line.rfind(tag + " OK", 0) != 0) {
        throw std::runtime_error("peer: " + command + " -> " + line);
      }
      return untagged;
    }
    untagged.push_back(std::move(line));
  }
}

int64_t PlainImapPeer::StatusUnseen(const std::string& mailbox) {
  for (const std::string& line : Command("STATUS " + mailbox + " (UNSEEN)")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(UNSEEN (\d+))"))) return std::stoll(m[1]);
  }
  return -1;
}

void PlainImapPeer::Append(const std::string& mailbox, const std::string& message,
                           const std::string& flags) {
  // The "+" lets the message follow without waiting for a continuation; Command adds the CR LF
  // that ends it.
  Command("APPEND " + mailbox + " (" + flags + ") {" + std::to_string(message.size()) + "+}\r\n" +
          message);
}

void PlainImapPeer::Fail(const std::string& what) {
  throw std::runtime_error("peer: " + what + ": " + std::strerror(errno));
}

std::string PlainImapPeer::ReadLine() {
  std::string line;
  for (;;) {
    const size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      line += buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      // A line ending in {5} goes on after its CR LF: the next 5 bytes are appended, then the text
      // up to the following CR LF, so line breaks inside a literal do not split the result.
      static const std::regex literal(R"(\{(\d+)\}$)");
      std::smatch m;
      if (!std::regex_search(line, m, literal)) return line;
      const size_t size = std::stoul(m[1].str());
      while (buffer_.size() < size) Receive();
      line += buffer_.substr(0, size);
      buffer_.erase(0, size);
      continue;
    }
    Receive();
  }
}

void PlainImapPeer::Receive() {
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // An orderly close sets no errno, so Fail would add a stale reason.
  if (n == 0) throw std::runtime_error("peer: the server closed the connection");
  if (n < 0) Fail("recv");
  buffer_.append(chunk, static_cast<size_t>(n));
}
