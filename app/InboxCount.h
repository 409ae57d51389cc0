// The inbox count: one IMAP session over implicit TLS that logs in, selects INBOX and gives the
// number of messages the server reports for it.
#pragma once

#include <cstdint>

#include "platform/rtl/IdString.h"

// The IMAP server the window counts the inbox of, fixed when the program is built (the CMake
// cache variable ID_SERVER_HOST). The port, 993, and implicit TLS are not settings.
extern const char16_t* const ServerHost;

// Counts the messages of INBOX on ServerHost for this user name and password, passed on
// unchanged. Gives 0 when the server refuses the selection. Raises whatever ended the session:
// the transport's socket and TLS errors (the certificate chain and the host name are verified
// against the system's trusted roots), EIdReplyIMAP4Error with the server's text for a refused
// login, and the client's protocol errors. When the LOGOUT that closes the session fails after
// an earlier error, the LOGOUT's error is the one raised. Nothing outlives the call.
int32_t GetInboxMessageCount(const idimap::String& userName, const idimap::String& password);

// The same against another host (port 993, implicit TLS), for tests and demos.
int32_t GetInboxMessageCountFromHost(const idimap::String& host, const idimap::String& userName,
                                     const idimap::String& password);
