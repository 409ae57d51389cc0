// A flood of unsolicited lines in one response: a loopback server answers NOOP with LINES
// untagged lines of 200 bytes each (CR LF included) before its tagged OK; the client keeps every
// one of them in its reply record. Prints the bytes received, the peak resident memory above the
// level before the command, and their ratio (the text held as UTF-16 alone is 2 times). With
// --literals, each of the N lines is a FETCH line carrying a literal of 1 MiB instead: the client
// keeps at most its budget of literal bytes per response and reads the rest without keeping it.
//
//   bench_flood [--lines N | --literals N]      (1,000,000 lines of 200 bytes by default)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Protocols/IdIMAP4.h"
#include "Protocols/IdIMAP4SessionScope.h"
#include "platform/net/IdIOHandlerSocket.h"

using namespace idimap;

namespace {

constexpr size_t kLineBytes = 200;
constexpr size_t kLiteralBytes = 1024 * 1024;

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits for one line from the client (the command) and discards it.
void ReadLine(int fd) {
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
  }
}

// One line of the flood: 200 bytes of text, or a FETCH line with a literal of 1 MiB.
std::string FloodLine(bool literals) {
  if (literals) {
    return "* 1 FETCH (BODY[] {" + std::to_string(kLiteralBytes) + "}\r\n" +
           std::string(kLiteralBytes, 'x') + ")\r\n";
  }
  std::string line = "* 1 XFLOOD ";
  line.append(kLineBytes - line.size() - 2, 'x');
  return line + "\r\n";
}

// The server: greeting, then the flood and the tagged OK after the client's command.
void Serve(int listener, long lines, bool literals) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  SendAll(fd, "* OK flood ready\r\n");
  ReadLine(fd);
  const std::string line = FloodLine(literals);
  if (literals) {
    for (long sent = 0; sent < lines && SendAll(fd, line); ++sent) {
    }
    lines = 0;
  }
  std::string chunk;
  for (int i = 0; i < 256 && lines > 0; ++i) chunk += line;
  for (long sent = 0; sent < lines; sent += 256) {
    const long n = std::min<long>(256, lines - sent);
    if (!SendAll(fd, n == 256 ? chunk : chunk.substr(0, static_cast<size_t>(n) * line.size()))) {
      break;
    }
  }
  SendAll(fd, "C1 OK done\r\n");
  ReadLine(fd);
  SendAll(fd, "* BYE bye\r\nC2 OK done\r\n");
  ::close(fd);
}

int Listen(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  long lines = 1000000;
  const bool literals = argc == 3 && std::strcmp(argv[1], "--literals") == 0;
  if (argc == 3 && (literals || std::strcmp(argv[1], "--lines") == 0)) lines = std::atol(argv[2]);
  if (lines <= 0 || (argc != 1 && argc != 3)) {
    std::fprintf(stderr, "usage: bench_flood [--lines N | --literals N]\n");
    return 2;
  }
  const size_t lineBytes = FloodLine(literals).size();
  uint16_t port = 0;
  const int listener = Listen(port);
  if (listener < 0) return 1;
  std::thread server(Serve, listener, lines, literals);
  int status = 0;
  try {
    TIdIOHandlerSocket io;
    TIdIMAP4 imap;
    imap.SetIOHandler(&io);
    imap.SetHost(u"127.0.0.1");
    imap.SetPort(port);
    WithSession(imap, false, [&] {
      const long before = PeakKiB();
      imap.SendTaggedCommand(imap.NextCommandTag(), u"NOOP", {});
      const long peak = PeakKiB();
      const double received = static_cast<double>(lines) * static_cast<double>(lineBytes);
      const double grown = static_cast<double>(peak - before) * 1024.0;
      std::printf(
          "lines %ld, received %.1f MiB, kept %d lines, peak above start %.1f MiB, %.2f x\n", lines,
          received / 1048576.0, imap.LastReply().ExtraLines().Count(), grown / 1048576.0,
          grown / received);
    });
    imap.SetIOHandler(nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  server.join();
  ::close(listener);
  return status;
}
