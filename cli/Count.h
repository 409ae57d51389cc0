// One count: a session, each mailbox's figures written as soon as they are known, LOGOUT.
#pragma once

#include <vector>

#include "Accounts.h"
#include "Options.h"

namespace inboxcount {

// Reads the secret, logs in and, for each mailbox in turn, SELECT (and SEARCH UNSEEN where the
// output shows unseen messages) or with --status STATUS, then logs out. Gives the exit status;
// an error's message goes to standard error, naming the server.
int CountOnce(const Options& options);

// The count of each account in turn, each mailbox's line naming its account; a line for all
// (the bar formats) stands for every account's mailboxes and comes at the end. An account that
// fails shows its mailboxes not known and out of date, and the others are counted still. Gives
// the first failure's exit status, else 0.
int CountAccounts(const std::vector<Account>& accounts);

}  // namespace inboxcount
