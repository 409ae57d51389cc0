// The watch: one session kept open, the figures written at the start and at every change, until
// SIGINT or SIGTERM.
#pragma once

#include "Options.h"

namespace inboxcount {

// Reads the secret (standard input once, or the password command at every login), watches the
// mailboxes through TIdMailboxWatch and writes every change at once. A lost connection shows as
// out-of-date figures, and its error goes to standard error; the watch reconnects by itself.
// SIGINT and SIGTERM end it with LOGOUT and exit status 0. Gives the exit status: also 2 when the
// password command fails before the first figures, 4 or 5 when the server refuses the login or a
// mailbox.
int WatchUntilStopped(const Options& options);

}  // namespace inboxcount
