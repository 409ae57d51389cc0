// One count: a session, each mailbox's figures written as soon as they are known, LOGOUT.
#pragma once

#include "Options.h"

namespace inboxcount {

// Reads the secret, logs in and, for each mailbox in turn, SELECT (and SEARCH UNSEEN where the
// output shows unseen messages) or with --status STATUS, then logs out. Gives the exit status;
// an error's message goes to standard error, naming the server.
int CountOnce(const Options& options);

}  // namespace inboxcount
