/*
 * Turns the TOML text of an accounts file into one Options per account, laid over a copy of the
 * command line's. ReadAccounts finds and loads the file and hands its text to AccountsFromText,
 * which runs three steps in order: AccountsReader parses and checks every table, Chosen narrows
 * the result to the names asked for, and CheckTogether tests what is left as a group. A bad key
 * therefore refuses the file even when its account is not chosen. Failures leave as AccountsError,
 * so a caller gets a complete list or none.
 */
#include "Accounts.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace inboxcount {

namespace {

constexpr uint16_t DefaultPort = 993;

// Reads one file's tables; each refusal names the file, the line and the key.
class AccountsReader {
 public:
  AccountsReader(const std::string& fileName, const Options& commandLine)
      : fileName_(fileName), commandLine_(commandLine) {}

  std::vector<Account> Read(std::string_view text) {
    toml::table root;
    try {
      root = toml::parse(text, fileName_);
    } catch (const toml::parse_error& error) {
      // Rethrown in the FILE:LINE: form that Fail uses, so a syntax error reads like a bad setting
      // and callers need no toml++ type.
      throw AccountsError(fileName_ + ':' + std::to_string(error.source().begin.line) + ": " +
                          std::string(error.description()));
    }
    std::vector<Account> accounts;
    for (auto&& [key, node] : root) {
      if (key.str() != "accounts") Unknown(key, key.str());
      const toml::table* table = node.as_table();
      if (table == nullptr) Fail(node, "accounts", "a table of accounts expected");
      for (auto&& [name, account] : *table) accounts.push_back(ReadAccount(name, account));
    }
    // Reached by an empty file and by an [accounts] table with nothing in it.
    if (accounts.empty()) throw AccountsError(fileName_ + ": no account in it ([accounts.NAME])");
    // The file's order, which a table of names does not keep.
    std::stable_sort(accounts.begin(), accounts.end(), [&](const Account& a, const Account& b) {
      return lines_[a.name] < lines_[b.name];
    });
    return accounts;
  }

 private:
  // Being noreturn lets callers dereference a pointer or optional right after their check.
  [[noreturn]] void Fail(const toml::node& node, std::string_view key,
                         const std::string& message) const {
    throw AccountsError(fileName_ + ':' + std::to_string(node.source().begin.line) + ": " +
                        std::string(key) + ": " + message);
  }

  [[noreturn]] void Unknown(const toml::key& key, std::string_view path) const {
    throw AccountsError(fileName_ + ':' + std::to_string(key.source().begin.line) + ": " +
                        std::string(path) + ": unknown key");
  }

  // Starts from the command line's options, so a setting the table leaves out keeps the command
  // line's value; the port alone is reset first.
  Account ReadAccount(const toml::key& name, const toml::node& node) {
    const std::string path = "accounts." + std::string(name.str());
    const toml::table* table = node.as_table();
    if (table == nullptr) Fail(node, path, "a table of the account's settings expected");
    Account account{std::string(name.str()), commandLine_};
    Options& o = account.options;
    o.port = DefaultPort;
    for (auto&& [key, value] : *table) {
      Setting(o, path + '.' + std::string(key.str()), key, value);
    }
    // Tested after the loop because keys may come in any order; empty here means that neither the
    // command line nor the table gave a host.
    if (o.host.empty()) Fail(node, path + ".host", "missing: the account needs the server's host");
    if (o.user.empty()) Fail(node, path + ".user", "missing: the account needs the user name");
    lines_[account.name] = node.source().begin.line;
    return account;
  }

  // value_exact converts nothing: user = 42 is refused, not read as "42".
  std::string Text(const toml::node& value, const std::string& path) const {
    const std::optional<std::string> text = value.value_exact<std::string>();
    if (!text) Fail(value, path, "a string expected");
    return *text;
  }

  // A whole number as the command line would give it, for the option's own check.
  std::string Number(const toml::node& value, const std::string& path) const {
    // Quoted numbers and 993.0 are refused, while 0x3E1 is an integer in TOML and comes out as
    // "993".
    const std::optional<int64_t> number = value.value_exact<int64_t>();
    if (!number) Fail(value, path, "a whole number expected");
    return std::to_string(*number);
  }

  // The error must stay a reference: the call that produces read fills the same string while the
  // arguments are evaluated, and the body looks at it only afterwards. A copy could be taken
  // before the message is written.
  template <class Value>
  Value Checked(const toml::node& value, const std::string& path, std::optional<Value> read,
                const std::string& error) const {
    if (!read) Fail(value, path, error);
    return *read;
  }

  std::vector<std::string> Mailboxes(const toml::node& value, const std::string& path) const {
    const toml::array* array = value.as_array();
    if (array == nullptr || array->empty()) Fail(value, path, "a list of mailbox names expected");
    std::vector<std::string> names;
    for (const toml::node& name : *array) names.push_back(Text(name, path));
    const std::string error = MailboxesError(names);
    if (!error.empty()) Fail(value, path, error);
    return names;
  }

  // Host, user, port and mailboxes come from the file whenever it has them; auth and
  // password_command yield to a value given on the command line. The file's value is checked
  // before that choice, so a bad one is refused even when it would be overridden.
  void Setting(Options& o, const std::string& path, const toml::key& key,
               const toml::node& value) const {
    const std::string_view name = key.str();
    const Options::Given& given = commandLine_.given;
    std::string error;
    if (name == "host") {
      o.host = Text(value, path);
      if (o.host.empty()) Fail(value, path, "the server's host must not be empty");
    } else if (name == "user") {
      o.user = Text(value, path);
      if (o.user.empty()) Fail(value, path, "the user name must not be empty");
    } else if (name == "port") {
      o.port = Checked(value, path, ReadPort("port", Number(value, path), error), error);
    } else if (name == "auth") {
      const Auth auth = Checked(value, path, ReadAuth(Text(value, path), error), error);
      if (!given.auth) o.auth = auth;
    } else if (name == "password_command") {
      const std::string command = Text(value, path);
      error = CommandError("password_command", command);
      if (!error.empty()) Fail(value, path, error);
      if (!given.passwordCommand) o.passwordCommand = command;
    } else if (name == "mailboxes") {
      o.mailboxes = Mailboxes(value, path);
    } else if (name == "password") {
      // Refused before the value's type is looked at, and the message never repeats the value.
      Fail(value, path,
           "a secret does not go into the accounts file: give password_command, a command that "
           "prints the password (a keyring's lookup)");
    } else {
      Watching(o, path, key, value);
    }
  }

  // The settings of a watch; notify only means something with --watch.
  void Watching(Options& o, const std::string& path, const toml::key& key,
                const toml::node& value) const {
    const std::string_view name = key.str();
    const Options::Given& given = commandLine_.given;
    std::string error;
    if (name == "notify") {
      const std::optional<bool> notify = value.value_exact<bool>();
      if (!notify) Fail(value, path, "true or false expected");
      // Without --watch a true here becomes false, so one file serves both a single count and a
      // watch.
      if (!given.notify) o.notify = *notify && o.watch;
      return;
    }
    // Each row ties a key to its command line flag and to the field of o it fills; a new setting
    // in seconds needs just a row.
    const struct {
      std::string_view name;
      bool given;
      int32_t& target;
    } numbers[] = {{"interval", given.interval, o.intervalSeconds},
                   {"liveness", given.liveness, o.livenessSeconds},
                   {"timeout", given.timeout, o.timeoutSeconds},
                   {"connections", given.connections, o.connections}};
    for (const auto& n : numbers) {
      if (n.name != name) continue;
      const std::string text = Number(value, path);
      const int32_t number = n.name == "connections"
                                 ? Checked(value, path, ReadConnections(name, text, error), error)
                                 : Checked(value, path, ReadSeconds(name, text, error), error);
      if (!n.given) n.target = number;
      return;
    }
    // The end of the chain that starts in Setting: a misspelt key stops the read instead of being
    // ignored.
    Unknown(key, path);
  }

  // Both references must outlive the reader, which AccountsFromText uses as a temporary within one
  // expression.
  const std::string& fileName_;
  const Options& commandLine_;
  std::map<std::string, uint32_t> lines_;
};

// Of the accounts, those --account names, in its order.
std::vector<Account> Chosen(std::vector<Account> all, const Options& commandLine,
                            const std::string& fileName) {
  if (commandLine.accountNames.empty()) return all;
  std::vector<Account> chosen;
  for (const std::string& name : commandLine.accountNames) {
    const auto found =
        std::find_if(all.begin(), all.end(), [&](const Account& a) { return a.name == name; });
    if (found == all.end()) {
      throw AccountsError("--account " + name + ": " + fileName + " has no account \"" + name +
                          "\"");
    }
    // Copied, not moved, so all stays intact for the searches still to come.
    chosen.push_back(*found);
  }
  return chosen;
}

// What the accounts chosen cannot do together.
void CheckTogether(const std::vector<Account>& accounts, const Options& commandLine) {
  // Counts the accounts after the choice: a file of 40 passes when --account names 32 or fewer.
  if (accounts.size() > MaxAccounts) {
    throw AccountsError("at most " + std::to_string(MaxAccounts) +
                        " accounts are counted at once; choose some with --account");
  }
  const bool one = commandLine.list || !commandLine.saveAttachments.empty();
  if (one && accounts.size() > 1) {
    throw AccountsError(std::string(commandLine.list ? "--list" : "--save-attachments") +
                        " takes one account: name it with --account");
  }
  // front() exists, since Read refuses an empty list and Chosen adds one account per name; the
  // check above has left exactly one.
  if (!commandLine.saveAttachments.empty() && accounts.front().options.mailboxes.size() > 1) {
    throw AccountsError("--save-attachments takes one MAILBOX: the account \"" +
                        accounts.front().name + "\" has several");
  }
  // Accounts without a command, which would each need standard input; one is allowed, and with
  // more the message names the first two.
  std::vector<std::string> fromInput;
  bool notify = false;
  for (const Account& a : accounts) {
    if (a.options.passwordCommand.empty()) fromInput.push_back(a.name);
    notify = notify || a.options.notify;
  }
  if (fromInput.size() > 1) {
    throw AccountsError("the accounts \"" + fromInput[0] + "\" and \"" + fromInput[1] +
                        "\" have no password_command, and standard input gives one password "
                        "only");
  }
  // Uses the merged options, so notify = true in one chosen account's table is enough under
  // --watch.
  if (!commandLine.onClick.empty() && !notify) {
    throw AccountsError("--on-click goes with --notify only");
  }
}

}  // namespace

std::string DefaultAccountsFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config != '\0') return std::string(config) + "/inbox-count/config.toml";
  const char* home = std::getenv("HOME");
  // With HOME unset the path starts at the root directory; a null pointer must not reach
  // std::string.
  return std::string(home != nullptr ? home : "") + "/.config/inbox-count/config.toml";
}

std::vector<Account> AccountsFromText(std::string_view text, const std::string& fileName,
                                      const Options& commandLine) {
  std::vector<Account> accounts =
      Chosen(AccountsReader(fileName, commandLine).Read(text), commandLine, fileName);
  CheckTogether(accounts, commandLine);
  // Set after the choice, so a file of two accounts with one chosen counts as a single account.
  const bool several = accounts.size() > 1;
  for (Account& a : accounts) a.options.severalAccounts = several;
  return accounts;
}

std::vector<Account> ReadAccounts(const Options& commandLine) {
  const std::string fileName =
      commandLine.configFile.empty() ? DefaultAccountsFile() : commandLine.configFile;
  std::ifstream file(fileName, std::ios::binary);
  if (!file) {
    // Read before the message is built, as later library calls may change errno.
    const std::string reason = std::strerror(errno);
    if (commandLine.configFile.empty()) {
      throw NoAccountsFile(
          "HOST PORT USER [MAILBOX...] expected, or an accounts file: " + fileName + ": " + reason);
    }
    throw AccountsError(fileName + ": " + reason);
  }
  std::ostringstream text;
  // An empty file leaves text empty, and Read then reports that it holds no account.
  text << file.rdbuf();
  return AccountsFromText(text.str(), fileName, commandLine);
}

}  // namespace inboxcount
