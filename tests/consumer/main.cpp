// A program of its own that uses the installed library: counts the messages of INBOX over
// implicit TLS and prints the number.
//
//   consumer_count HOST PORT USER  < password
//   consumer_count --version
#include <IdVersion.h>

#include <Protocols/IdIMAP4.h>
#include <Protocols/IdIMAP4SessionScope.h>
#include <platform/tls/IdSSLOpenSSL.h>
#include <cstdlib>
#include <iostream>
#include <string>

using namespace idimap;

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << INBOXCOUNTER_VERSION << '\n';
    return 0;
  }
  if (argc != 4) {
    std::cerr << "usage: consumer_count HOST PORT USER < password\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  try {
    TIdIMAP4 imap;
    TIdSSLIOHandlerSocketOpenSSL tls;  // destroyed first: it detaches itself from the client
    imap.SetIOHandler(&tls);
    imap.SetHost(FromUtf8(argv[1]));
    imap.SetPort(static_cast<uint16_t>(std::atoi(argv[2])));
    imap.SetUseTLS(utUseImplicitTLS);
    imap.Username = FromUtf8(argv[3]);
    imap.Password = FromUtf8(password);
    // Logs in, runs the lambda and logs out, also when the lambda raises.
    const int32_t count = WithSession(imap, true, [&] {
      if (!imap.OpenMailbox(u"INBOX")) throw EIdException(u"INBOX was not selected");
      return imap.Mailbox().TotalMessageCount;
    });
    std::cout << count << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}
