// The watch: one session kept open, the figures written at the start and at every change, until
// SIGINT, SIGTERM or SIGHUP, or until standard output goes away.
#pragma once

#include <vector>

#include "Accounts.h"
#include "Options.h"

namespace inboxcount {

// Reads the secret (standard input once, or the password command at every login), watches the
// mailboxes through TIdMailboxWatch and writes every change at once. A lost connection shows as
// out-of-date figures, and its error goes to standard error; the watch reconnects by itself. A
// password command that fails counts as a lost connection too (its failure is the reason), and
// is run again after the back-off. SIGINT, SIGTERM and SIGHUP end it with LOGOUT and exit status
// 0 (SIGHUP ignored from the start stays ignored); standard output gone (its reader closed the
// pipe, a write failed) ends it with LOGOUT and exit status 1, within about a second even while
// nothing changes. Gives the exit status: also 2 when standard input holds no secret, 4 or 5 when
// the server refuses the login or a mailbox.
int WatchUntilStopped(const Options& options);

// The same for several accounts in one process: each account's watch on a thread of its own with
// its own sessions and back-off, their figures on the one standard output (each line naming its
// account; a line for all standing for every account). One account's failure leaves its figures
// out of date and the others watched on. A signal or standard output gone stops every watch.
// Gives the exit status: 1 for standard output, else the first account's failure, else 0.
int WatchAccounts(const std::vector<Account>& accounts);

}  // namespace inboxcount
