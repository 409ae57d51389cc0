#include "Options.h"

#include <charconv>
#include <cstdint>

namespace inboxcount {

const char* const UsageText =
    "Usage: inbox-count [OPTIONS] HOST PORT USER [MAILBOX...]\n"
    "       inbox-count [OPTIONS] [--config FILE] [--account NAME...]\n"
    "       inbox-count --list HOST PORT USER\n"
    "       inbox-count --save-attachments DIR --message N... HOST PORT USER [MAILBOX]\n"
    "       inbox-count --help | --version\n";

const char* const HelpText =
    "\n"
    "Counts the messages in each MAILBOX (default INBOX) of USER's account on the IMAP server\n"
    "HOST, over TLS from the first byte (implicit TLS, usually port 993), and prints the figures.\n"
    "\n"
    "The password, or with xoauth2 and oauthbearer the OAuth 2.0 access token, is read from\n"
    "standard input (one line; asked for without echo on a terminal), or from the first line that\n"
    "--password-command prints; never from the command line.\n"
    "\n"
    "Without HOST PORT USER the accounts come from the accounts file,\n"
    "$XDG_CONFIG_HOME/inbox-count/config.toml (~/.config/inbox-count/config.toml when the\n"
    "variable is unset): the figures of every account in it, or of those --account names. An\n"
    "option given on the command line wins over the file's setting. With several accounts a\n"
    "line of text is ACCOUNT<TAB>MAILBOX<TAB>MESSAGES<TAB>UNSEEN, a JSON object has \"account\",\n"
    "and the bar formats show the figures of all the accounts together. An accounts file that\n"
    "cannot be read or holds a wrong setting ends the tool with exit status 2.\n"
    "\n"
    "Options:\n"
    "  --auth METHOD            how to sign in:\n"
    "                             login        LOGIN with user name and password (the default)\n"
    "                             plain        SASL PLAIN with user name and password\n"
    "                             xoauth2      SASL XOAUTH2 with an access token\n"
    "                             oauthbearer  SASL OAUTHBEARER (RFC 7628) with an access token\n"
    "  --status                 STATUS instead of SELECT: messages and unseen of each mailbox,\n"
    "                           none of them selected\n"
    "  --watch                  stay connected and print the figures again at every change,\n"
    "                           until SIGINT, SIGTERM or SIGHUP (then log out and exit with 0)\n"
    "                           or until standard output goes away (then log out and exit\n"
    "                           with 1); a password command that fails is tried again\n"
    "  --interval SECONDS       with --watch: how often to ask a server that can neither NOTIFY\n"
    "                           nor IDLE, or without IDLE to send NOOP (default 60)\n"
    "  --liveness SECONDS       with --watch: how long a silent connection's figures are shown\n"
    "                           fresh before they are marked stale (default 30)\n"
    "  --connections N          with --watch: the most connections to a server with IDLE but\n"
    "                           without NOTIFY, one per mailbox; the others are read every\n"
    "                           --interval (default 4)\n"
    "  --notify                 with --watch: a desktop notification for each message that\n"
    "                           arrives unseen in a MAILBOX, with its sender and subject;\n"
    "                           nothing is marked as seen, and a message read elsewhere\n"
    "                           closes its notification\n"
    "  --on-click CMD           with --notify: run CMD with /bin/sh -c when a notification is\n"
    "                           clicked, its mailbox in INBOX_COUNT_MAILBOX and its UID in\n"
    "                           INBOX_COUNT_UID, its account (of several) in\n"
    "                           INBOX_COUNT_ACCOUNT (never in the command line)\n"
    "  --no-tooltip-messages    with --watch and --format waybar: the tooltip lists the counts\n"
    "                           only, not the newest five unseen messages of each MAILBOX with\n"
    "                           sender and subject (which nothing marks as seen)\n"
    "  --format FORMAT          text   the count alone for one mailbox without --status, else a\n"
    "                                  line MAILBOX<TAB>MESSAGES<TAB>UNSEEN per mailbox; ? for a\n"
    "                                  figure not known, the last one and ? (12?) for a figure\n"
    "                                  out of date (the default)\n"
    "                           json   a line {\"mailbox\": ..., \"messages\": ..., \"unseen\": "
    "...,\n"
    "                                  \"stale\": ...} per mailbox (and change)\n"
    "                           waybar a line per change for a Waybar custom module\n"
    "                                  (\"return-type\": \"json\")\n"
    "                           i3blocks\n"
    "                                  a line {\"full_text\": ..., \"color\": ...} per change for\n"
    "                                  i3blocks (format=json), coloured while unseen or stale\n"
    "                           polybar a line per change for polybar (tail = true), coloured\n"
    "                                  with %{F#rrggbb} tags while unseen or stale;\n"
    "                                  nothing on standard error while it is polybar's pipe\n"
    "  --show WHAT              what the count alone and the bar formats show of the mailboxes\n"
    "                           together: unseen, total or both (UNSEEN/MESSAGES); by default\n"
    "                           total for the count alone, unseen for the bars\n"
    "  --hide-zero              with the count alone or a bar format: an empty text while the\n"
    "                           figure shown is 0 and up to date, so that the bar hides it\n"
    "  --password-command CMD   run CMD with /bin/sh -c at every login and take the first line\n"
    "                           it prints as the password or token (a keyring or token helper)\n"
    "  --timeout SECONDS        how long to wait for each step of the server (the connection,\n"
    "                           the TLS handshake, the greeting, each answer), and for the\n"
    "                           password command's first line (default 30)\n"
    "  --list                   instead of counting: print the names of the account's\n"
    "                           mailboxes that can be counted, one a line (UTF-8, a control\n"
    "                           character escaped: ESC as \\u001b), to give as MAILBOX\n"
    "  --save-attachments DIR   instead of counting: write the attachments of each --message of\n"
    "                           MAILBOX (default INBOX) into the folder DIR, which must exist,\n"
    "                           and print their file names, one a line; a name taken already\n"
    "                           gets a number, no file is replaced, and the message is not\n"
    "                           marked as seen\n"
    "  --message N              with --save-attachments: the message with sequence number N\n"
    "                           (may be given more than once)\n"
    "  --config FILE            read the accounts from FILE instead of the accounts file\n"
    "  --account NAME           of the accounts file, count or watch the account NAME (may be\n"
    "                           given more than once; by default every account)\n"
    "  --help                   show this help and exit\n"
    "  --version                show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the figures (with --list the names) are on standard output (with --watch: stopped\n"
    "     by SIGINT, SIGTERM or SIGHUP)\n"
    "  1  any other failure, such as a reply that breaks the protocol; with --watch, standard\n"
    "     output closed or not writable\n"
    "  2  wrong arguments, no password or token on standard input, or the password command\n"
    "     failed or printed nothing (a watch runs it again instead)\n"
    "  3  connection or TLS failure (no connection, certificate not trusted, connection lost,\n"
    "     a step of the server that took longer than --timeout)\n"
    "  4  the login failed: the server refused it or does not offer the sign-in method, or the\n"
    "     token cannot be sent (it holds a blank or a control character)\n"
    "  5  the server refused a mailbox, or with --save-attachments a message (or has none N)\n";

namespace {

constexpr int32_t MaxSeconds = 86400;
// The most connections a watch may be given; far above any server's limit per user.
constexpr int32_t MaxConnections = 100;

// The match is exact, so "Login" is refused. A new method also has to be added to the list of
// names in Option and to HelpText.
std::optional<Auth> ParseAuth(std::string_view name) {
  if (name == "login") return Auth::Login;
  if (name == "plain") return Auth::Plain;
  if (name == "xoauth2") return Auth::XOAuth2;
  if (name == "oauthbearer") return Auth::OAuthBearer;
  return std::nullopt;
}

std::optional<Format> ParseFormat(std::string_view name) {
  if (name == "text") return Format::Text;
  if (name == "json") return Format::Json;
  if (name == "waybar") return Format::Waybar;
  if (name == "i3blocks") return Format::I3blocks;
  if (name == "polybar") return Format::Polybar;
  return std::nullopt;
}

std::optional<Show> ParseShow(std::string_view name) {
  if (name == "unseen") return Show::Unseen;
  if (name == "total") return Show::Total;
  if (name == "both") return Show::Both;
  return std::nullopt;
}

// A whole decimal number from low to high, nothing else.
template <class Number>
std::optional<Number> ParseNumber(std::string_view text, Number low, Number high) {
  // from_chars takes no leading blank and no plus sign, and reports an overflow instead of
  // wrapping. Comparing end with the end of the text refuses trailing characters: "30s" stops at
  // the s and gives nothing, as does an empty text.
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

constexpr const char* AuthNames = "login, plain, xoauth2 or oauthbearer";

// One of a few names, or nothing with the error that lists them.
template <class Choice>
std::optional<Choice> ReadChoice(std::string_view text,
                                 std::optional<Choice> (*parse)(std::string_view), const char* what,
                                 const char* names, std::string& error) {
  const std::optional<Choice> chosen = parse(text);
  if (!chosen) {
    error = std::string("unknown ") + what + " \"" + std::string(text) + "\" (" + names + ")";
  }
  return chosen;
}

// IMAP treats the name INBOX without regard to case, unlike other mailbox names. Clearing bit 0x20
// turns an ASCII small letter into its capital ('i' 0x69 becomes 'I' 0x49), so no locale is
// involved.
bool IsInbox(std::string_view name) {
  if (name.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    if ((name[i] & ~0x20) != "INBOX"[i]) return false;
  }
  return true;
}

// "inbox" and "INBOX" are the same mailbox here, while "Work" and "work" are two.
bool SameMailbox(std::string_view a, std::string_view b) {
  return a == b || (IsInbox(a) && IsInbox(b));
}

// Walks the arguments once; the first error is kept, and --help or --version still win.
class Parser {
 public:
  // Keeps a reference to the list, so the vector must outlive the parser; ParseCommandLine uses
  // the parser up within one expression.
  explicit Parser(const std::vector<std::string_view>& args) : args_(args) {}

  ParsedCommandLine Parse() {
    std::vector<std::string_view> positional;
    // Turns false at the first "--"; from there on everything is positional, even what begins with
    // a dash.
    bool options = true;
    for (next_ = 0; next_ < args_.size();) {
      // next_ moves on before the argument is handled, so that ValueOf finds the following one
      // there and can take it as a value.
      const std::string_view arg = args_[next_++];
      if (!options || arg == "-" || arg.empty() || arg[0] != '-') {
        positional.push_back(arg);
      } else if (arg == "--") {
        options = false;
      } else if (arg == "--help" || arg == "-h") {
        // Returning at once leaves behind any error noted so far, which is how help wins over
        // wrong arguments before it.
        result_.kind = ParsedCommandLine::Help;
        return result_;
      } else if (arg == "--version") {
        result_.kind = ParsedCommandLine::Version;
        return result_;
      } else {
        Option(arg);
      }
    }
    Positional(positional);
    // Combinations looks only at arguments that are right one by one. After an earlier error the
    // options may still hold defaults in place of what was asked for.
    if (error_.empty()) Combinations();
    if (!error_.empty()) {
      result_.kind = ParsedCommandLine::Error;
      result_.error = error_;
    } else {
      result_.kind = ParsedCommandLine::Run;
    }
    return result_;
  }

 private:
  // Only the first message is kept, so the order of the checks decides what the user reads. An
  // empty error_ means success, hence a message must never be empty.
  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  // The value of an option given as --name=VALUE or as --name VALUE.
  std::optional<std::string_view> ValueOf(std::string_view arg, std::string_view name) {
    // Relies on Is having matched: an argument longer than the name has its '=' right after it.
    // For "--timeout=5" the name has 9 characters, so the value starts at index 10 and is "5";
    // "--timeout=" gives an empty value, not a missing one.
    if (arg.size() > name.size()) return arg.substr(name.size() + 1);
    // The next argument is taken whatever it looks like, and advancing next_ keeps Parse from
    // reading it a second time.
    if (next_ < args_.size()) return args_[next_++];
    Fail(std::string(name) + " needs a value");
    return std::nullopt;
  }

  // Asking for the '=' after the name keeps a longer name from matching a shorter one: "--formats"
  // is not --format.
  static bool Is(std::string_view arg, std::string_view name) {
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                           arg[name.size()] == '=');
  }

  void Connections(std::string_view arg) {
    connections_ = true;
    result_.options.given.connections = true;
    const std::optional<std::string_view> value = ValueOf(arg, "--connections");
    if (!value) return;
    std::string error;
    const std::optional<int32_t> number = ReadConnections("--connections", *value, error);
    if (!number) return Fail(error);
    result_.options.connections = *number;
  }

  void Seconds(std::string_view arg, std::string_view name, int32_t& seconds) {
    const std::optional<std::string_view> value = ValueOf(arg, name);
    if (!value) return;
    std::string error;
    const std::optional<int32_t> number = ReadSeconds(name, *value, error);
    if (!number) return Fail(error);
    seconds = *number;
  }

  // --auth, --format and --show: one of a few names.
  template <class Choice>
  void Choose(std::string_view arg, std::string_view name,
              std::optional<Choice> (*parse)(std::string_view), Choice& target, const char* what,
              const char* names) {
    const std::optional<std::string_view> value = ValueOf(arg, name);
    if (!value) return;
    std::string error;
    const std::optional<Choice> chosen = ReadChoice(*value, parse, what, names, error);
    if (!chosen) return Fail(error);
    target = *chosen;
  }

  void PasswordCommand(std::string_view arg) {
    const std::optional<std::string_view> value = ValueOf(arg, "--password-command");
    if (!value) return;
    result_.options.given.passwordCommand = true;
    const std::string error = CommandError("--password-command", *value);
    if (!error.empty()) Fail(error);
    result_.options.passwordCommand = *value;
  }

  void SaveAttachments(std::string_view arg) {
    const std::optional<std::string_view> value = ValueOf(arg, "--save-attachments");
    if (!value) return;
    if (value->empty()) Fail("--save-attachments needs a folder");
    result_.options.saveAttachments = *value;
    // Combinations goes by this flag rather than by the folder's name to tell that saving was
    // asked for.
    saving_ = true;
  }

  void Message(std::string_view arg) {
    const std::optional<std::string_view> value = ValueOf(arg, "--message");
    if (!value) return;
    const std::optional<int32_t> number = ParseNumber<int32_t>(*value, 1, INT32_MAX);
    if (!number) {
      Fail("--message takes a message number from 1 to " + std::to_string(INT32_MAX) + ", not \"" +
           std::string(*value) + "\"");
      return;
    }
    std::vector<int32_t>& messages = result_.options.messages;
    // Each number is compared with those before it, so a message cannot be fetched and saved twice
    // in one run. The order given is kept.
    for (const int32_t m : messages) {
      if (m == *number) return Fail("the message " + std::to_string(m) + " is named twice");
    }
    messages.push_back(*number);
  }

  void OnClick(std::string_view arg) {
    const std::optional<std::string_view> value = ValueOf(arg, "--on-click");
    if (!value) return;
    if (value->empty()) Fail("--on-click needs a command");
    result_.options.onClick = *value;
    onClick_ = true;
  }

  void Config(std::string_view arg) {
    const std::optional<std::string_view> value = ValueOf(arg, "--config");
    if (!value) return;
    if (value->empty()) Fail("--config needs a file");
    result_.options.configFile = *value;
    config_ = true;
  }

  void Account(std::string_view arg) {
    const std::optional<std::string_view> value = ValueOf(arg, "--account");
    if (!value) return;
    std::vector<std::string>& names = result_.options.accountNames;
    for (const std::string& name : names) {
      if (name == *value) return Fail("the account \"" + name + "\" is named twice");
    }
    names.emplace_back(*value);
  }

  // The options of the accounts file and those an account of it may hold.
  bool AccountOption(std::string_view arg) {
    Options& o = result_.options;
    if (Is(arg, "--config")) {
      Config(arg);
    } else if (Is(arg, "--account")) {
      Account(arg);
    } else if (Is(arg, "--auth")) {
      Choose(arg, "--auth", ParseAuth, o.auth, "sign-in method", AuthNames);
      o.given.auth = true;
    } else if (Is(arg, "--timeout")) {
      Seconds(arg, "--timeout", o.timeoutSeconds);
      o.given.timeout = true;
    } else if (arg == "--notify") {
      o.notify = true;
      o.given.notify = true;
    } else {
      return false;
    }
    return true;
  }

  void Option(std::string_view arg) {
    Options& o = result_.options;
    if (AccountOption(arg)) {
    } else if (Is(arg, "--format")) {
      Choose(arg, "--format", ParseFormat, o.format, "format",
             "text, json, waybar, i3blocks or polybar");
      format_ = true;
    } else if (Is(arg, "--show")) {
      Choose(arg, "--show", ParseShow, o.show, "figure to show", "unseen, total or both");
      show_ = true;
    } else if (arg == "--hide-zero") {
      o.hideZero = true;
    } else if (Is(arg, "--password-command")) {
      PasswordCommand(arg);
    } else if (Is(arg, "--interval")) {
      Seconds(arg, "--interval", o.intervalSeconds);
      interval_ = true;
      o.given.interval = true;
    } else if (Is(arg, "--liveness")) {
      Seconds(arg, "--liveness", o.livenessSeconds);
      liveness_ = true;
      o.given.liveness = true;
    } else if (Is(arg, "--connections")) {
      Connections(arg);
    } else if (Is(arg, "--save-attachments")) {
      SaveAttachments(arg);
    } else if (Is(arg, "--message")) {
      Message(arg);
    } else if (arg == "--status") {
      o.status = true;
    } else if (arg == "--watch") {
      o.watch = true;
    } else if (arg == "--no-tooltip-messages") {
      noTooltipMessages_ = true;
    } else if (Is(arg, "--on-click")) {
      OnClick(arg);
    } else if (arg == "--list") {
      o.list = true;
    } else if (arg.substr(0, 10) == "--password") {
      Fail("unknown option " + std::string(arg.substr(0, arg.find('='))) +
           ": the password is read from standard input or from --password-command");
    } else {
      Fail("unknown option " + std::string(arg));
    }
  }

  void Positional(const std::vector<std::string_view>& positional) {
    Options& o = result_.options;
    if (positional.empty()) {
      o.fromFile = true;
      return;
    }
    if (positional.size() < 3) {
      Fail(
          "HOST PORT USER [MAILBOX...] expected; the password is read from standard input or "
          "from --password-command");
      return;
    }
    std::string error;
    const std::optional<uint16_t> port = ReadPort("PORT", positional[1], error);
    if (!port) return Fail(error);
    o.host = positional[0];
    o.port = *port;
    o.user = positional[2];
    if (positional.size() == 3) return;
    mailboxesNamed_ = true;
    o.mailboxes.assign(positional.begin() + 3, positional.end());
    error = MailboxesError(o.mailboxes);
    if (!error.empty()) Fail(error);
  }

  void Combinations() {
    Options& o = result_.options;
    if (!show_ && o.format != Format::Text) o.show = Show::Unseen;
    if ((show_ || o.hideZero) && !OneLineForAll(o)) {
      Fail(std::string(show_ ? "--show" : "--hide-zero") +
           " shapes the count alone and the bar formats, not a line per mailbox");
    }
    if (interval_ && !o.watch) Fail("--interval goes with --watch only");
    if (liveness_ && !o.watch) Fail("--liveness goes with --watch only");
    if (connections_ && !o.watch) Fail("--connections goes with --watch only");
    if (o.notify && !o.watch) Fail("--notify goes with --watch only");
    // An account of the file may ask for the notifications the click belongs to.
    if (onClick_ && !o.notify && !o.fromFile) Fail("--on-click goes with --notify only");
    if (!o.fromFile && (config_ || !o.accountNames.empty())) {
      Fail(std::string(config_ ? "--config" : "--account") +
           " goes without HOST PORT USER only: the accounts file is not read with them");
    }
    if (noTooltipMessages_ && (!o.watch || o.format != Format::Waybar)) {
      Fail("--no-tooltip-messages goes with --watch and --format waybar only");
    }
    o.tooltipMessages = o.watch && o.format == Format::Waybar && !noTooltipMessages_;
    if (o.status && o.watch) {
      Fail("--status and --watch do not go together: the watch selects the first mailbox");
    }
    if (!o.messages.empty() && !saving_) Fail("--message goes with --save-attachments only");
    if (o.list) ListCombinations();
    if (!saving_) return;
    if (o.messages.empty()) Fail("--save-attachments needs at least one --message");
    if (o.watch || o.status || interval_) {
      Fail("--save-attachments goes with neither --watch, --status nor --interval");
    }
    if (format_) Fail("--save-attachments prints file names: --format does not go with it");
    if (show_ || o.hideZero) {
      Fail("--save-attachments prints file names: --show and --hide-zero do not go with it");
    }
    if (o.mailboxes.size() > 1) Fail("--save-attachments takes one MAILBOX");
  }

  void ListCombinations() {
    const Options& o = result_.options;
    if (o.watch || o.status || interval_ || saving_) {
      Fail("--list goes with neither --watch, --status, --interval nor --save-attachments");
    }
    if (format_) Fail("--list prints mailbox names: --format does not go with it");
    if (show_ || o.hideZero) {
      Fail("--list prints mailbox names: --show and --hide-zero do not go with it");
    }
    if (mailboxesNamed_) Fail("--list lists every mailbox: it takes no MAILBOX");
  }

  const std::vector<std::string_view>& args_;
  size_t next_ = 0;
  bool mailboxesNamed_ = false;
  bool interval_ = false;
  bool liveness_ = false;
  bool connections_ = false;
  bool format_ = false;
  bool show_ = false;
  bool saving_ = false;
  bool onClick_ = false;
  bool config_ = false;
  bool noTooltipMessages_ = false;
  std::string error_;
  ParsedCommandLine result_;
};

}  // namespace

std::optional<Auth> ReadAuth(std::string_view text, std::string& error) {
  return ReadChoice(text, ParseAuth, "sign-in method", AuthNames, error);
}

std::optional<int32_t> ReadSeconds(std::string_view name, std::string_view text,
                                   std::string& error) {
  const std::optional<int32_t> number = ParseNumber<int32_t>(text, 1, MaxSeconds);
  if (!number) {
    error = std::string(name) + " takes a whole number of seconds from 1 to " +
            std::to_string(MaxSeconds) + ", not \"" + std::string(text) + "\"";
  }
  return number;
}

std::optional<int32_t> ReadConnections(std::string_view name, std::string_view text,
                                       std::string& error) {
  const std::optional<int32_t> number = ParseNumber<int32_t>(text, 1, MaxConnections);
  if (!number) {
    error = std::string(name) + " takes a whole number from 1 to " +
            std::to_string(MaxConnections) + ", not \"" + std::string(text) + "\"";
  }
  return number;
}

std::optional<uint16_t> ReadPort(std::string_view name, std::string_view text, std::string& error) {
  const std::optional<uint16_t> port = ParseNumber<uint16_t>(text, 1, 65535);
  if (!port) {
    error =
        std::string(name) + " must be a number from 1 to 65535, not \"" + std::string(text) + "\"";
  }
  return port;
}

std::string CommandError(std::string_view name, std::string_view command) {
  return command.empty() ? std::string(name) + " needs a command" : std::string();
}

std::string MailboxesError(const std::vector<std::string>& mailboxes) {
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (SameMailbox(mailboxes[i], mailboxes[j])) {
        return "the mailbox \"" + mailboxes[i] + "\" is named twice";
      }
    }
  }
  return {};
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string_view>& args) {
  return Parser(args).Parse();
}

bool IsTokenMethod(Auth auth) {
  return auth == Auth::XOAuth2 || auth == Auth::OAuthBearer;
}

bool CountAlone(const Options& options) {
  return options.format == Format::Text && options.mailboxes.size() == 1 && !options.status &&
         !options.severalAccounts;
}

bool OneLineForAll(const Options& options) {
  return options.format != Format::Json && (options.format != Format::Text || CountAlone(options));
}

// The bar formats need the unseen figure for their colour and class, whatever they show.
bool NeedsUnseen(const Options& options) {
  return !CountAlone(options) || options.show != Show::Total;
}

bool FollowsNewMail(const Options& options) {
  return options.watch && (options.notify || options.tooltipMessages);
}

}  // namespace inboxcount
