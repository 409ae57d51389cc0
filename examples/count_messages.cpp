// Counts the messages of a mailbox over implicit TLS and prints the number.
//
//   count_messages HOST PORT USER [MAILBOX]  < password
//
// The password is read from standard input (one line; typed without echo on a terminal), never
// from the command line, where other users could see it. MAILBOX defaults to INBOX and may be
// any name in UTF-8; the client encodes it in modified UTF-7. The server's certificate is
// verified against OpenSSL's default trust store, so SSL_CERT_FILE can point at another CA.
// Exit status: 0 with the count on standard output; 1 with the error on standard error; 2 for
// wrong arguments.
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "Protocols/IdIMAP4.h"
#include "platform/tls/IdSSLOpenSSL.h"

namespace {

// Turns the terminal's echo off for as long as it lives (nothing to do when stdin is no tty).
class NoEcho {
 public:
  NoEcho() : active_(isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~NoEcho() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  bool active_;
};

std::string ReadPassword() {
  NoEcho noEcho;
  if (noEcho.active()) std::cerr << "Password: " << std::flush;
  std::string password;
  std::getline(std::cin, password);
  if (noEcho.active()) std::cerr << '\n';
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

bool ParsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// Logs in, selects the mailbox and gives the number of messages in it. Raises on every failure;
// a refused SELECT raises too, with the server's text.
int32_t CountMessages(const String& host, uint16_t port, const String& user, const String& password,
                      const String& mailbox) {
  TIdIMAP4 imap;
  // Declared after the client, so it is destroyed first and detaches itself from the client.
  TIdSSLIOHandlerSocketOpenSSL tls;
  imap.SetIOHandler(&tls);
  imap.SetHost(host);
  imap.SetUseTLS(utUseImplicitTLS);
  imap.SetPort(port);
  imap.Username = user;
  imap.Password = password;

  imap.OpenSession(true);  // connects, handshakes, logs in; closes by itself when it fails
  try {
    if (!imap.OpenMailbox(mailbox)) imap.RaiseLastReplyError();
  } catch (...) {
    imap.CloseSession(true);
    throw;
  }
  const int32_t count = imap.Mailbox().TotalMessageCount;
  imap.CloseSession(true);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  if (argc < 4 || argc > 5 || !ParsePort(argv[2], port)) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "count_messages")
              << " HOST PORT USER [MAILBOX]  (the password is read from standard input)\n";
    return 2;
  }
  const std::string mailbox = argc == 5 ? argv[4] : "INBOX";
  const std::string password = ReadPassword();
  try {
    std::cout << CountMessages(FromUtf8(argv[1]), port, FromUtf8(argv[3]), FromUtf8(password),
                               FromUtf8(mailbox))
              << '\n';
    return 0;
  } catch (const std::exception& error) {
    const std::string_view message = error.what();
    std::cerr << message;
    if (message.empty() || message.back() != '\n') std::cerr << '\n';
    return 1;
  }
}
