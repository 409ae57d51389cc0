#include "InboxCount.h"

#include <memory>

#include "Protocols/IdIMAP4.h"
#include "Protocols/IdIMAP4SessionScope.h"
#include "platform/tlsclient/IdImplicitTLSClient.h"

using namespace idimap;

#ifndef ID_SERVER_HOST
#error "ID_SERVER_HOST names the IMAP server; the build sets it from the CMake cache"
#endif

const char16_t* const ServerHost = u"" ID_SERVER_HOST;

namespace {
constexpr uint16_t ImplicitTLSPort = 993;
}  // namespace

int32_t GetInboxMessageCount(const String& userName, const String& password) {
  return GetInboxMessageCountFromHost(ServerHost, userName, password);
}

int32_t GetInboxMessageCountFromHost(const String& host, const String& userName,
                                     const String& password) {
  // Declared client first, so the transport goes first on every way out: its destruction
  // clears the client's reference, and the client then finds nothing to close.
  auto imap = std::make_unique<TIdIMAP4>();
  // The set-up's defaults are the secure ones: TLS 1.2 or newer, chain and host name verified
  // against OpenSSL's default verify paths; no limits but the system's.
  const auto transport = AttachImplicitTLS(*imap, {.Host = host, .Port = ImplicitTLSPort});
  imap->Username = userName;
  imap->Password = password;

  // LOGOUT closes the session on every path; its error replaces one on its way out.
  return WithSession(*imap, true, [&imap]() -> int32_t {
    return imap->OpenMailbox(u"INBOX") ? imap->Mailbox().TotalMessageCount : 0;
  });
}
