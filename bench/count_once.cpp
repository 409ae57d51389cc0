// One count (LOGIN, SELECT INBOX, LOGOUT over implicit TLS) with the drain wait as an option,
// for the peer benchmark: the arguments of inbox-count for one count of INBOX, plus --drain-ms.
//
//   bench_count_once HOST PORT USER [--drain-ms N]  < password
//
// The certificate is verified against OpenSSL's default trust store (SSL_CERT_FILE may point at
// another CA). Prints the count; exit status 1 with the error on standard error.
#include <charconv>
#include <cstring>
#include <iostream>
#include <string>

#include "Protocols/IdIMAP4.h"
#include "Protocols/IdIMAP4SessionScope.h"
#include "platform/tls/IdSSLOpenSSL.h"

using namespace idimap;

namespace {

bool ParseInt(const char* text, int& value) {
  auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
  return error == std::errc() && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int drainMs = -1;  // -1: the client's default
  if (argc != 4 && !(argc == 6 && std::strcmp(argv[4], "--drain-ms") == 0 &&
                     ParseInt(argv[5], drainMs) && drainMs >= 0)) {
    std::cerr << "usage: bench_count_once HOST PORT USER [--drain-ms N]  < password\n";
    return 2;
  }
  if (!ParseInt(argv[2], port) || port < 1 || port > 65535) {
    std::cerr << "invalid port: " << argv[2] << '\n';
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  try {
    TIdIMAP4 imap;
    TIdSSLIOHandlerSocketOpenSSL tls;  // destroyed first: detaches itself from the client
    imap.SetIOHandler(&tls);
    imap.SetHost(FromUtf8(argv[1]));
    imap.SetUseTLS(utUseImplicitTLS);
    imap.SetPort(static_cast<uint16_t>(port));
    imap.Username = FromUtf8(argv[3]);
    imap.Password = FromUtf8(password);
    if (drainMs >= 0) imap.MilliSecsToWaitToClearBuffer = drainMs;
    std::cout << WithSession(imap, true, [&imap]() -> int32_t {
      return imap.OpenMailbox(u"INBOX") ? imap.Mailbox().TotalMessageCount : 0;
    }) << '\n';
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
