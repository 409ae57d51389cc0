// The names of the account's mailboxes, so that a user finds what to count.
#pragma once

#include "Options.h"

namespace inboxcount {

// Reads the secret, logs in, LIST, prints every mailbox that can be selected, one a line (UTF-8,
// each through TerminalText, so that what a server named can neither break the lines nor reach
// the terminal as a control), and logs out. Gives the exit status; an error's message goes to
// standard error, naming the server.
int ListMailboxesOnce(const Options& options);

}  // namespace inboxcount
