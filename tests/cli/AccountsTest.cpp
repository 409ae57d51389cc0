// The accounts file read into each account's Options: every key of an account, the command
// line winning over the file, the choice of --account, and every refusal with its line and key.
#include "Accounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inboxcount {
namespace {

// Parses the options that go with an accounts file and hands them to Read, which lays them over a
// TOML text, so the tests of the file take the same two steps: the command line first, then
// AccountsFromText. A refusal by the parser is a test failure here, so an error a test expects
// from Read has to come from the second step. The checks are EXPECT because ASSERT leaves the
// function without a value, which does not compile in one that returns Options.
Options CommandLine(const std::vector<std::string>& args) {
  // The views borrow the characters of args, so they are valid only while the caller's strings
  // live.
  const std::vector<std::string_view> views(args.begin(), args.end());
  const ParsedCommandLine parsed = ParseCommandLine(views);
  EXPECT_EQ(parsed.kind, ParsedCommandLine::Run) << parsed.error;
  EXPECT_TRUE(parsed.options.fromFile);
  return parsed.options;
}

// The text is handed over in memory; "my.toml" is the name that the expected messages start with.
std::vector<Account> Read(std::string_view text, const std::vector<std::string>& args = {}) {
  return AccountsFromText(text, "my.toml", CommandLine(args));
}

// "work" sets the optional keys and "home" only host, user and password_command, so one text shows
// both the values read and the defaults. The tests index the accounts by position, so "work" has
// to stay first.
constexpr std::string_view TwoAccounts = R"([accounts.work]
host = "imap.example.org"
port = 1993
user = "ann@example.org"
auth = "plain"
password_command = "secret-tool lookup service imap"
mailboxes = ["INBOX", "Lists/dev"]
notify = true
interval = 120
liveness = 45
connections = 2
timeout = 10

[accounts.home]
host = "mail.example.net"
user = "ann"
password_command = "pass mail"
)";

TEST(AccountsTest, EveryKeyOfAnAccountInTheFilesOrder) {
  // Without --watch the notify of "work" would come out false, as the next test checks.
  const std::vector<Account> accounts = Read(TwoAccounts, {"--watch"});
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].name, "work");
  const Options& w = accounts[0].options;
  EXPECT_EQ(w.host, "imap.example.org");
  EXPECT_EQ(w.port, 1993);
  EXPECT_EQ(w.user, "ann@example.org");
  EXPECT_EQ(w.auth, Auth::Plain);
  EXPECT_EQ(w.passwordCommand, "secret-tool lookup service imap");
  EXPECT_EQ(w.mailboxes, (std::vector<std::string>{"INBOX", "Lists/dev"}));
  EXPECT_TRUE(w.notify);
  EXPECT_EQ(w.intervalSeconds, 120);
  EXPECT_EQ(w.livenessSeconds, 45);
  EXPECT_EQ(w.connections, 2);
  EXPECT_EQ(w.timeoutSeconds, 10);
  // Set on the account though no key of the file says so: it follows from two accounts being read
  // together.
  EXPECT_TRUE(w.severalAccounts);
  EXPECT_TRUE(w.watch);
  // The defaults of what an account leaves out.
  EXPECT_EQ(accounts[1].name, "home");
  const Options& h = accounts[1].options;
  // "home" has no port, auth, mailboxes, interval or connections, so these values come from the
  // defaults and must not carry over from "work" before it.
  EXPECT_EQ(h.port, 993);
  EXPECT_EQ(h.auth, Auth::Login);
  EXPECT_EQ(h.mailboxes, std::vector<std::string>{"INBOX"});
  EXPECT_FALSE(h.notify);
  EXPECT_EQ(h.intervalSeconds, 60);
  EXPECT_EQ(h.connections, 4);
}

TEST(AccountsTest, TheCommandLineWinsOverTheFile) {
  // Options are given both as two arguments and with an equals sign. The interval 7 has to replace
  // the 120 written for "work" as well as the default 60 of "home".
  const std::vector<Account> accounts =
      Read(TwoAccounts, {"--watch", "--interval", "7", "--liveness=8", "--connections", "9",
                         "--timeout", "11", "--auth", "login", "--password-command", "cat"});
  for (const Account& a : accounts) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.options.intervalSeconds, 7);
    EXPECT_EQ(a.options.livenessSeconds, 8);
    EXPECT_EQ(a.options.connections, 9);
    EXPECT_EQ(a.options.timeoutSeconds, 11);
    // Login is also the default, yet it has to beat the "plain" of "work". Comparing the option
    // with its default could not tell that it was given.
    EXPECT_EQ(a.options.auth, Auth::Login);
    EXPECT_EQ(a.options.passwordCommand, "cat");
  }
  // notify only means something with --watch; --notify asks it of every account.
  EXPECT_FALSE(Read(TwoAccounts)[0].options.notify);
  // Index 1 is "home", which has no notify key, so true can only come from the command line.
  EXPECT_TRUE(Read(TwoAccounts, {"--watch", "--notify"})[1].options.notify);
}

TEST(AccountsTest, AccountChoosesSomeInItsOrder) {
  std::vector<Account> chosen = Read(TwoAccounts, {"--account", "home"});
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].name, "home");
  // One account alone is shown as a command line of its own would be.
  EXPECT_FALSE(chosen[0].options.severalAccounts);
  // The file has "work" first; the result follows the order of the --account options instead.
  chosen = Read(TwoAccounts, {"--account=home", "--account", "work"});
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].name, "home");
  EXPECT_EQ(chosen[1].name, "work");
}

TEST(AccountsTest, RefusedFilesNameTheFileTheLineAndTheKey) {
  const std::string head = "[accounts.a]\nhost = \"h\"\nuser = \"u\"\npassword_command = \"c\"\n";
  // The args of a row must pass the parser on their own. --on-click without --notify does, because
  // only the file can tell whether an account sets notify, so that refusal is expected from
  // reading the file.
  struct Row {
    std::string text;
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {head + "password = \"hunter2\"\n",
       {},
       "my.toml:5: accounts.a.password: a secret does not go into the accounts file: give "
       "password_command, a command that prints the password (a keyring's lookup)"},
      {head + "colour = \"red\"\n", {}, "my.toml:5: accounts.a.colour: unknown key"},
      {"verbose = true\n" + head, {}, "my.toml:1: verbose: unknown key"},
      {head + "port = \"993\"\n", {}, "my.toml:5: accounts.a.port: a whole number expected"},
      {head + "port = 0\n",
       {},
       "my.toml:5: accounts.a.port: port must be a number from 1 to 65535, not \"0\""},
      {head + "port = 99.5\n", {}, "my.toml:5: accounts.a.port: a whole number expected"},
      {head + "notify = \"yes\"\n", {}, "my.toml:5: accounts.a.notify: true or false expected"},
      {head + "auth = \"md5\"\n",
       {},
       "my.toml:5: accounts.a.auth: unknown sign-in method \"md5\" (login, plain, xoauth2 or "
       "oauthbearer)"},
      {head + "interval = 0\n",
       {},
       "my.toml:5: accounts.a.interval: interval takes a whole number of seconds from 1 to "
       "86400, not \"0\""},
      {head + "timeout = 86401\n",
       {},
       "my.toml:5: accounts.a.timeout: timeout takes a whole number of seconds from 1 to 86400, "
       "not \"86401\""},
      {head + "connections = 101\n",
       {},
       "my.toml:5: accounts.a.connections: connections takes a whole number from 1 to 100, not "
       "\"101\""},
      {head + "mailboxes = []\n",
       {},
       "my.toml:5: accounts.a.mailboxes: a list of mailbox names expected"},
      {head + "mailboxes = [\"INBOX\", 3]\n",
       {},
       "my.toml:5: accounts.a.mailboxes: a string expected"},
      {head + "mailboxes = [\"inbox\", \"INBOX\"]\n",
       {},
       "my.toml:5: accounts.a.mailboxes: the mailbox \"INBOX\" is named twice"},
      {"[accounts.a]\nhost = 7\nuser = \"u\"\n",
       {},
       "my.toml:2: accounts.a.host: a string expected"},
      {"[accounts.a]\nuser = \"u\"\n",
       {},
       "my.toml:1: accounts.a.host: missing: the account needs the server's host"},
      {"\n[accounts.a]\nhost = \"h\"\n",
       {},
       "my.toml:2: accounts.a.user: missing: the account needs the user name"},
      {head + "password_command = \"\"\n", {}, "my.toml:5: TOML"},
      {"[accounts.a]\nhost = \"h\"\nuser = \"u\"\npassword_command = \"\"\n",
       {},
       "my.toml:4: accounts.a.password_command: password_command needs a command"},
      {"accounts = 3\n", {}, "my.toml:1: accounts: a table of accounts expected"},
      {"[accounts]\n", {}, "my.toml: no account in it ([accounts.NAME])"},
      {"[accounts.a\n", {}, "my.toml:1: "},
      {head, {"--account", "b"}, "--account b: my.toml has no account \"b\""},
      {head +
           "[accounts.b]\nhost = \"h\"\nuser = \"u\"\n[accounts.c]\nhost = \"h\"\nuser = \"u\"\n",
       {},
       "the accounts \"b\" and \"c\" have no password_command, and standard input gives one "
       "password only"},
      {head + "[accounts.b]\nhost = \"h\"\nuser = \"u\"\n",
       {"--list"},
       "--list takes one account: name it with --account"},
      {head, {"--watch", "--on-click", "x"}, "--on-click goes with --notify only"},
      {head + "mailboxes = [\"INBOX\", \"Sent\"]\n",
       {"--save-attachments", "d", "--message", "1"},
       "--save-attachments takes one MAILBOX: the account \"a\" has several"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      // The accounts are dropped: a row passes only by throwing AccountsError.
      Read(row.text, row.args);
      ADD_FAILURE() << "accepted";
    } catch (const AccountsError& error) {
      const std::string what = error.what();
      // A TOML syntax error ends in the parser's own description.
      if (row.error.back() == ' ' || row.error.ends_with("TOML")) {
        // Nine characters cover the file name and a one-digit line number, such as "my.toml:5", so
        // the parser's wording may change freely. The duplicate password_command row is checked
        // this way.
        EXPECT_EQ(what.substr(0, 9), row.error.substr(0, 9));
      } else {
        EXPECT_EQ(what, row.error);
      }
    }
  }
}

TEST(AccountsTest, TheCommandLineOfTheAccountsFile) {
  const Options o = CommandLine({"--config", "f.toml", "--account", "a", "--account=b"});
  EXPECT_EQ(o.configFile, "f.toml");
  EXPECT_EQ(o.accountNames, (std::vector<std::string>{"a", "b"}));
  // The given flags record which options were typed, apart from the values that the options hold.
  EXPECT_FALSE(o.given.interval);
  EXPECT_TRUE(CommandLine({"--watch", "--interval", "5"}).given.interval);
  struct Row {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"--config", "f.toml", "h", "1", "u"},
       "--config goes without HOST PORT USER only: the accounts file is not read with them"},
      {{"--account", "a", "h", "1", "u"},
       "--account goes without HOST PORT USER only: the accounts file is not read with them"},
      {{"--account", "a", "--account", "a"}, "the account \"a\" is named twice"},
      {{"--config="}, "--config needs a file"},
      {{"--account"}, "--account needs a value"},
      {{"--notify"}, "--notify goes with --watch only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    const std::vector<std::string_view> views(row.args.begin(), row.args.end());
    // Calls the parser directly, since the CommandLine helper counts a refusal as a failure.
    const ParsedCommandLine parsed = ParseCommandLine(views);
    EXPECT_EQ(parsed.kind, ParsedCommandLine::Error);
    EXPECT_EQ(parsed.error, row.error);
  }
}

// Sets an environment variable (nothing: unsets it) while it lives.
class EnvironmentVariable {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object; the string literals
  // used here do.
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    const char* before = std::getenv(name);
    // Copied before the change below, because setenv and unsetenv may invalidate what getenv
    // returned. No saved value means that the variable did not exist.
    if (before != nullptr) saved_ = before;
    value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  }
  // Puts the old value back, or removes a variable that was absent before, so later tests in the
  // process see the environment unchanged.
  ~EnvironmentVariable() { saved_ ? setenv(name_, saved_->c_str(), 1) : unsetenv(name_); }
  // A copy would restore the variable a second time, at the end of its own life.
  EnvironmentVariable(const EnvironmentVariable&) = delete;
  EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(AccountsTest, TheDefaultFileFollowsXdgConfigHome) {
  // Stays set for the whole test, so the expected path does not depend on who runs it.
  const EnvironmentVariable home("HOME", "/home/ann");
  {
    // The inner block ends this override before the loop sets the variable anew.
    const EnvironmentVariable config("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(DefaultAccountsFile(), "/tmp/cfg/inbox-count/config.toml");
  }
  // The cast gives both elements one type, without which the list's type cannot be deduced. Null
  // makes the guard remove the variable; both rounds must fall back to .config under HOME.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    const EnvironmentVariable config("XDG_CONFIG_HOME", unset);
    EXPECT_EQ(DefaultAccountsFile(), "/home/ann/.config/inbox-count/config.toml");
  }
}

}  // namespace
}  // namespace inboxcount
