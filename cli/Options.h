// The command line of inbox-count: what it asks for, read into Options, and its help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inboxcount {

// How the tool signs in.
enum class Auth { Login, Plain, XOAuth2, OAuthBearer };

// How the figures are written to standard output.
enum class Format { Text, Json, Waybar, I3blocks, Polybar };

// Which figures a line that stands for all the mailboxes shows: the unseen messages, all
// messages, or both as UNSEEN/MESSAGES.
enum class Show { Unseen, Total, Both };

// The exit statuses, as --help and the README list them.
enum ExitStatus {
  ExitOk = 0,
  ExitOther = 1,
  ExitArguments = 2,
  ExitConnection = 3,
  ExitLogin = 4,
  ExitMailbox = 5,
};

struct Options {
  Auth auth = Auth::Login;
  std::string host;
  uint16_t port = 0;
  std::string user;
  // In the order given; INBOX when none is.
  std::vector<std::string> mailboxes{"INBOX"};
  bool status = false;
  bool watch = false;
  // Instead of counting: the names of the account's mailboxes.
  bool list = false;
  int32_t intervalSeconds = 60;
  int32_t timeoutSeconds = 30;
  int32_t livenessSeconds = 30;
  // With --watch, where the server has IDLE but not NOTIFY: the most connections at once.
  int32_t connections = 4;
  // With --watch: a desktop notification for each message that arrives.
  bool notify = false;
  // With --notify: the command a click on a notification runs; empty: none.
  std::string onClick;
  // With --watch and --format waybar, unless --no-tooltip-messages: the tooltip lists the newest
  // unseen messages.
  bool tooltipMessages = false;
  Format format = Format::Text;
  // The count alone shows the total unless --show says otherwise; the bar formats the unseen.
  Show show = Show::Total;
  // An empty text while what is shown is fresh and 0, so that the bar hides the module.
  bool hideZero = false;
  // Empty: the secret is read from standard input.
  std::string passwordCommand;
  // With --save-attachments: the folder the attachments of the messages go into, and the
  // messages (sequence numbers in the mailbox) in the order given.
  std::string saveAttachments;
  std::vector<int32_t> messages;
  // Without HOST PORT USER the accounts come from the accounts file: configFile (empty: the
  // default place), and of its accounts those named by --account (none named: every one).
  bool fromFile = false;
  std::string configFile;
  std::vector<std::string> accountNames;
  // Which of the settings an account of the file may hold the command line gave: those win.
  struct Given {
    bool auth = false;
    bool passwordCommand = false;
    bool interval = false;
    bool liveness = false;
    bool connections = false;
    bool timeout = false;
    bool notify = false;
  } given;
  // The figures of several accounts are shown together: a line per mailbox names its account,
  // and a line for all stands for every account's mailboxes.
  bool severalAccounts = false;
};

// What the command line asks for: a count (or watch), the help, the version, or nothing but an
// error message (without the program's name).
struct ParsedCommandLine {
  enum Kind { Run, Help, Version, Error } kind = Error;
  Options options;
  std::string error;
};

// Reads the arguments after the program's name. --help and --version win over everything
// before a "--", even over wrong arguments.
ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& args);

// Whether the method signs in with an OAuth 2.0 access token rather than a password.
bool IsTokenMethod(Auth auth);

// Whether the figures are shown as the count alone: text, one account, one mailbox, no --status.
bool CountAlone(const Options& options);

// Whether the figures of all the mailboxes are shown together on one line (the count alone and
// the bar formats), which --show and --hide-zero shape.
bool OneLineForAll(const Options& options);

// Whether the output needs the number of unseen messages (which SELECT does not give).
bool NeedsUnseen(const Options& options);

// Whether the watch follows the new messages: for --notify, and for Waybar's tooltip.
bool FollowsNewMail(const Options& options);

// The rules of the settings that the command line and the accounts file share. Each gives the
// value, or nothing with error saying why, naming the setting as written (--interval on the
// command line, interval in the file).
std::optional<Auth> ReadAuth(std::string_view text, std::string& error);
std::optional<int32_t> ReadSeconds(std::string_view name, std::string_view text,
                                   std::string& error);
std::optional<int32_t> ReadConnections(std::string_view name, std::string_view text,
                                       std::string& error);
std::optional<uint16_t> ReadPort(std::string_view name, std::string_view text, std::string& error);
// Empty when the command may run; else why not.
std::string CommandError(std::string_view name, std::string_view command);
// Empty when no mailbox is named twice (INBOX in any case); else which one is.
std::string MailboxesError(const std::vector<std::string>& mailboxes);

// The short usage lines and the whole help.
extern const char* const UsageText;
extern const char* const HelpText;

}  // namespace inboxcount
