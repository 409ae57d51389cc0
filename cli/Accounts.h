// The accounts file of inbox-count: one TOML table per account ([accounts.NAME]) with the
// settings of a command line, read into the Options of each account chosen.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace inboxcount {

// The most accounts one process counts or watches at once.
constexpr size_t MaxAccounts = 32;

struct Account {
  std::string name;
  // The command line's options with the account's settings where the command line gave none.
  Options options;
};

// An accounts file that cannot be used: what() names the file, and where it can, the line and
// the key ("FILE:3: accounts.work.port: ...").
class AccountsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Neither HOST PORT USER nor an accounts file in the default place: the usage is what to show.
class NoAccountsFile : public AccountsError {
 public:
  using AccountsError::AccountsError;
};

// $XDG_CONFIG_HOME/inbox-count/config.toml, or ~/.config/inbox-count/config.toml when the
// variable is unset or empty.
std::string DefaultAccountsFile();

// The accounts of the text (the file fileName holds it) that the command line chooses: those
// --account names in that order, or every one in the file's order. Raises AccountsError for
// an unknown key, a wrong type, a value out of its option's limits, a password, a missing host
// or user, an unknown --account; and for what the accounts cannot do together (several that
// read the password from standard input, several for --list or --save-attachments).
std::vector<Account> AccountsFromText(std::string_view text, const std::string& fileName,
                                      const Options& commandLine);

// The same from the command line's --config FILE or the default file; raises NoAccountsFile when
// there is no default file and no --config.
std::vector<Account> ReadAccounts(const Options& commandLine);

}  // namespace inboxcount
