// inbox-count's command line read into Options: what each option sets, what is refused and why,
// and which shape of output the options ask for.
#include "Options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace inboxcount {
namespace {

// Turns a list of strings into the views that ParseCommandLine takes, and is the way into the
// parser for all the tests here. Each test looks at the kind of the result first: Run means that
// the options can be compared, Error that the message can. The last test passes the parsed options
// on to CountAlone, OneLineForAll and NeedsUnseen, which work out the output's shape from them.
ParsedCommandLine Parse(const std::vector<std::string>& args) {
  // The views point into args, which the callers often pass as a temporary, so they must not be
  // used once the calling expression has ended.
  const std::vector<std::string_view> views(args.begin(), args.end());
  return ParseCommandLine(views);
}

TEST(OptionsTest, AcceptedCommandLines) {
  struct Row {
    std::vector<std::string> args;
    Options expected;
  };
  // Builds the expected Options from the defaults, the three names shared by the rows and the
  // row's own change. A row thus lists just what its arguments alter, and a field that it leaves
  // out is expected to keep its default. The parameter is auto because each lambda has a type of
  // its own.
  const auto with = [](auto change) {
    Options o;
    o.host = "imap.example.org";
    o.port = 993;
    o.user = "me";
    change(o);
    return o;
  };
  const Row rows[] = {
      {{"imap.example.org", "993", "me"}, with([](Options&) {})},
      {{"imap.example.org", "993", "me", "INBOX", "Work", "Entwürfe"}, with([](Options& o) {
         // Naming mailboxes replaces the default INBOX instead of adding to it, so INBOX is listed
         // here again. The name outside ASCII has to come through unchanged.
         o.mailboxes = {"INBOX", "Work", "Entwürfe"};
       })},
      {{"--status", "imap.example.org", "993", "me", "Work"}, with([](Options& o) {
         o.status = true;
         o.mailboxes = {"Work"};
       })},
      {{"--watch", "--interval", "5", "--format=waybar", "imap.example.org", "993", "me"},
       with([](Options& o) {
         o.watch = true;
         o.intervalSeconds = 5;
         o.format = Format::Waybar;
         // Neither this nor the tooltip flag below was typed: the waybar format brings the unseen
         // figure, and together with --watch it brings the messages in the tooltip.
         o.show = Show::Unseen;
         o.tooltipMessages = true;
       })},
      // The bars show the unseen by default, the count alone the total.
      {{"--format", "i3blocks", "--hide-zero", "imap.example.org", "993", "me", "INBOX", "Work"},
       with([](Options& o) {
         o.format = Format::I3blocks;
         o.show = Show::Unseen;
         o.hideZero = true;
         o.mailboxes = {"INBOX", "Work"};
       })},
      {{"--format=polybar", "--show", "both", "--watch", "imap.example.org", "993", "me"},
       with([](Options& o) {
         o.format = Format::Polybar;
         // An explicit --show replaces the unseen figure that a bar format would pick.
         o.show = Show::Both;
         o.watch = true;
       })},
      {{"--show=unseen", "--hide-zero", "imap.example.org", "993", "me"}, with([](Options& o) {
         // --show and --hide-zero are accepted without a bar format here because one mailbox in
         // text form is a count alone.
         o.show = Show::Unseen;
         o.hideZero = true;
       })},
      {{"--format", "waybar", "--show", "total", "--status", "imap.example.org", "993", "me"},
       with([](Options& o) {
         o.format = Format::Waybar;
         // --show is refused beside --status in the text format but accepted here, since a bar
         // format prints one line in any case. Without --watch the tooltip flag keeps its default.
         o.show = Show::Total;
         o.status = true;
       })},
      {{"imap.example.org", "993", "me", "--interval=86400", "--watch", "--timeout", "1"},
       with([](Options& o) {
         o.watch = true;
         // Options may follow the names, and --interval may come before the --watch it depends on,
         // so that rule can only be checked once the whole line is read. 86400 is the highest
         // interval accepted and 1 the lowest timeout.
         o.intervalSeconds = 86400;
         o.timeoutSeconds = 1;
       })},
      {{"--watch", "--liveness", "5", "imap.example.org", "993", "me"}, with([](Options& o) {
         o.watch = true;
         o.livenessSeconds = 5;
       })},
      {{"--watch", "--connections=2", "imap.example.org", "993", "me"}, with([](Options& o) {
         o.watch = true;
         o.connections = 2;
       })},
      {{"--watch", "--notify", "--on-click", "thunderbird -mail", "imap.example.org", "993", "me"},
       with([](Options& o) {
         o.watch = true;
         o.notify = true;
         // The command is one argument with a space in it and must arrive whole, not split into
         // words.
         o.onClick = "thunderbird -mail";
       })},
      {{"--watch", "--notify", "--on-click=xdg-open mailto:", "imap.example.org", "993", "me"},
       with([](Options& o) {
         o.watch = true;
         o.notify = true;
         o.onClick = "xdg-open mailto:";
       })},
      {{"--watch", "--format=waybar", "imap.example.org", "993", "me"}, with([](Options& o) {
         o.watch = true;
         o.format = Format::Waybar;
         o.show = Show::Unseen;
         o.tooltipMessages = true;
       })},
      {{"--watch", "--format=waybar", "--no-tooltip-messages", "imap.example.org", "993", "me"},
       with([](Options& o) {
         o.watch = true;
         o.format = Format::Waybar;
         // The same line as the row before but for --no-tooltip-messages, so the tooltip flag is
         // left at its default while the unseen figure stays.
         o.show = Show::Unseen;
       })},
      {{"--format", "json", "--format", "text", "imap.example.org", "993", "me"},
       with([](Options& o) { o.format = Format::Text; })},
      {{"--auth=xoauth2", "--password-command", "token-helper --for 'me'", "imap.example.org",
        "993", "me"},
       with([](Options& o) {
         o.auth = Auth::XOAuth2;
         // The inner quotes belong to the command and are kept as typed.
         o.passwordCommand = "token-helper --for 'me'";
       })},
      {{"--password-command=pass show mail", "--auth", "oauthbearer", "imap.example.org", "993",
        "me"},
       with([](Options& o) {
         o.auth = Auth::OAuthBearer;
         o.passwordCommand = "pass show mail";
       })},
      {{"--save-attachments", "/tmp/out", "--message", "3", "imap.example.org", "993", "me",
        "--message=1", "Work"},
       with([](Options& o) {
         o.saveAttachments = "/tmp/out";
         // Numbers stay in the order given, 3 before 1, and are not sorted. The second --message
         // stands between the names, and Work is still taken as the mailbox.
         o.messages = {3, 1};
         o.mailboxes = {"Work"};
       })},
      {{"--message", "2147483647", "--save-attachments=dir", "imap.example.org", "993", "me"},
       with([](Options& o) {
         o.saveAttachments = "dir";
         // The largest 32-bit signed number; one more, 2147483648, is refused in the test of
         // refusals.
         o.messages = {2147483647};
       })},
      // The list takes the options of signing in and of waiting.
      {{"--list", "--auth=plain", "--password-command", "pass mail", "--timeout", "5",
        "imap.example.org", "993", "me"},
       with([](Options& o) {
         o.list = true;
         o.auth = Auth::Plain;
         o.passwordCommand = "pass mail";
         o.timeoutSeconds = 5;
       })},
      // After "--" everything is a name, even what looks like an option.
      {{"--auth", "plain", "--", "imap.example.org", "993", "me", "--watch", "-"},
       with([](Options& o) {
         o.auth = Auth::Plain;
         // --watch is a mailbox here, so the watch flag has to stay at its default.
         o.mailboxes = {"--watch", "-"};
       })},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    const ParsedCommandLine parsed = Parse(row.args);
    // ASSERT ends the test at a refused row, as there are no meaningful options to compare after
    // that.
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Run) << parsed.error;
    const Options& o = parsed.options;
    const Options& e = row.expected;
    // Comparing field by field makes a failure name the option that differs, which one comparison
    // of the whole struct would not.
    EXPECT_EQ(o.auth, e.auth);
    EXPECT_EQ(o.host, e.host);
    EXPECT_EQ(o.port, e.port);
    EXPECT_EQ(o.user, e.user);
    EXPECT_EQ(o.mailboxes, e.mailboxes);
    EXPECT_EQ(o.status, e.status);
    EXPECT_EQ(o.watch, e.watch);
    EXPECT_EQ(o.intervalSeconds, e.intervalSeconds);
    EXPECT_EQ(o.timeoutSeconds, e.timeoutSeconds);
    EXPECT_EQ(o.format, e.format);
    EXPECT_EQ(o.show, e.show);
    EXPECT_EQ(o.hideZero, e.hideZero);
    EXPECT_EQ(o.passwordCommand, e.passwordCommand);
    EXPECT_EQ(o.saveAttachments, e.saveAttachments);
    EXPECT_EQ(o.messages, e.messages);
    EXPECT_EQ(o.list, e.list);
    EXPECT_EQ(o.notify, e.notify);
    EXPECT_EQ(o.onClick, e.onClick);
    EXPECT_EQ(o.tooltipMessages, e.tooltipMessages);
  }
}

TEST(OptionsTest, DefaultsAreInboxTextSixtyAndThirtySeconds) {
  // The shortest line accepted: host, port and user with nothing else.
  const ParsedCommandLine parsed = Parse({"h", "1", "u"});
  ASSERT_EQ(parsed.kind, ParsedCommandLine::Run);
  EXPECT_EQ(parsed.options.mailboxes, std::vector<std::string>{"INBOX"});
  EXPECT_EQ(parsed.options.format, Format::Text);
  // The interval holds its default even without --watch, although giving --interval without
  // --watch is refused.
  EXPECT_EQ(parsed.options.intervalSeconds, 60);
  EXPECT_EQ(parsed.options.timeoutSeconds, 30);
  EXPECT_EQ(parsed.options.auth, Auth::Login);
  EXPECT_TRUE(parsed.options.passwordCommand.empty());
}

TEST(OptionsTest, RefusedCommandLinesSayWhy) {
  // The error may be just the start of the message, long enough to tell which rule refused the
  // line. Limits are tried from outside: ports 0 and 65536, an interval of 86401, message
  // 2147483648. A row should break the one rule it is about, or the outcome depends on which check
  // the parser makes first.
  struct Row {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"h"}, "HOST PORT USER [MAILBOX...] expected"},
      {{"h", "993"}, "HOST PORT USER [MAILBOX...] expected"},
      {{"h", "0", "u"}, "PORT must be a number from 1 to 65535, not \"0\""},
      {{"h", "65536", "u"}, "PORT must be a number from 1 to 65535"},
      {{"h", "imaps", "u"}, "PORT must be a number from 1 to 65535, not \"imaps\""},
      {{"h", "993 ", "u"}, "PORT must be a number"},
      {{"--auth", "cram-md5", "h", "1", "u"}, "unknown sign-in method \"cram-md5\""},
      {{"--auth"}, "--auth needs a value"},
      {{"--format", "xml", "h", "1", "u"},
       "unknown format \"xml\" (text, json, waybar, i3blocks or polybar)"},
      {{"h", "1", "u", "--format"}, "--format needs a value"},
      {{"--show", "unread", "h", "1", "u"},
       "unknown figure to show \"unread\" (unseen, total or both)"},
      {{"h", "1", "u", "--show"}, "--show needs a value"},
      // A line per mailbox has every figure already.
      {{"--show", "unseen", "--status", "h", "1", "u"},
       "--show shapes the count alone and the bar formats, not a line per mailbox"},
      {{"--show", "unseen", "h", "1", "u", "INBOX", "Work"}, "--show shapes the count alone"},
      {{"--hide-zero", "--format", "json", "h", "1", "u"},
       "--hide-zero shapes the count alone and the bar formats, not a line per mailbox"},
      {{"--hide-zero=yes", "h", "1", "u"}, "unknown option --hide-zero=yes"},
      {{"--watch", "--interval", "0", "h", "1", "u"},
       "--interval takes a whole number of seconds from 1 to 86400, not \"0\""},
      {{"--watch", "--interval=1.5", "h", "1", "u"}, "--interval takes a whole number"},
      {{"--watch", "--interval", "86401", "h", "1", "u"}, "--interval takes a whole number"},
      {{"--timeout", "-3", "h", "1", "u"}, "--timeout takes a whole number of seconds"},
      {{"--timeout=", "h", "1", "u"}, "--timeout takes a whole number of seconds"},
      {{"--interval", "10", "h", "1", "u"}, "--interval goes with --watch only"},
      {{"--liveness=10", "h", "1", "u"}, "--liveness goes with --watch only"},
      {{"--connections", "3", "h", "1", "u"}, "--connections goes with --watch only"},
      {{"--notify", "h", "1", "u"}, "--notify goes with --watch only"},
      {{"--watch", "--no-tooltip-messages", "h", "1", "u"},
       "--no-tooltip-messages goes with --watch and --format waybar only"},
      {{"--format", "waybar", "--no-tooltip-messages", "h", "1", "u"},
       "--no-tooltip-messages goes with --watch and --format waybar only"},
      {{"--watch", "--on-click", "mutt", "h", "1", "u"}, "--on-click goes with --notify only"},
      {{"--watch", "--notify", "--on-click=", "h", "1", "u"}, "--on-click needs a command"},
      {{"--watch", "--notify", "h", "1", "u", "--on-click"}, "--on-click needs a value"},
      {{"--watch", "--connections", "0", "h", "1", "u"},
       "--connections takes a whole number from 1 to 100, not \"0\""},
      {{"--watch", "--liveness", "0", "h", "1", "u"},
       "--liveness takes a whole number of seconds from 1 to 86400, not \"0\""},
      {{"--status", "--watch", "h", "1", "u"}, "--status and --watch do not go together"},
      {{"--password-command=", "h", "1", "u"}, "--password-command needs a command"},
      {{"--password", "secret", "h", "1", "u"},
       "unknown option --password: the password is read from standard input or from "
       "--password-command"},
      {{"--password=secret", "h", "1", "u"}, "unknown option --password:"},
      {{"--watch=yes", "h", "1", "u"}, "unknown option --watch=yes"},
      {{"-v", "h", "1", "u"}, "unknown option -v"},
      {{"h", "1", "u", "Work", "INBOX", "Work"}, "the mailbox \"Work\" is named twice"},
      {{"h", "1", "u", "inbox", "INBOX"}, "the mailbox \"INBOX\" is named twice"},
      {{"--save-attachments", "d", "h", "1", "u"},
       "--save-attachments needs at least one --message"},
      {{"--message", "1", "h", "1", "u"}, "--message goes with --save-attachments only"},
      {{"--save-attachments=", "--message", "1", "h", "1", "u"},
       "--save-attachments needs a folder"},
      {{"h", "1", "u", "--save-attachments"}, "--save-attachments needs a value"},
      {{"--save-attachments", "d", "--message", "0", "h", "1", "u"},
       "--message takes a message number from 1 to 2147483647, not \"0\""},
      {{"--save-attachments", "d", "--message", "2147483648", "h", "1", "u"},
       "--message takes a message number"},
      {{"--save-attachments", "d", "--message", "x", "h", "1", "u"},
       "--message takes a message number"},
      {{"--save-attachments", "d", "--message", "4", "--message=4", "h", "1", "u"},
       "the message 4 is named twice"},
      {{"--save-attachments", "d", "--message", "1", "h", "1", "u", "INBOX", "Work"},
       "--save-attachments takes one MAILBOX"},
      {{"--save-attachments", "d", "--message", "1", "--watch", "h", "1", "u"},
       "--save-attachments goes with neither --watch, --status nor --interval"},
      {{"--save-attachments", "d", "--message", "1", "--status", "h", "1", "u"},
       "--save-attachments goes with neither"},
      {{"--save-attachments", "d", "--message", "1", "--format", "text", "h", "1", "u"},
       "--save-attachments prints file names: --format does not go with it"},
      {{"--save-attachments", "d", "--message", "1", "--show", "unseen", "h", "1", "u"},
       "--save-attachments prints file names: --show and --hide-zero do not go with it"},
      {{"--save-attachments", "d", "--message", "1", "--hide-zero", "h", "1", "u"},
       "--save-attachments prints file names: --show and --hide-zero do not go with it"},
      // The list prints names only, of every mailbox, once.
      {{"--list", "--watch", "h", "1", "u"},
       "--list goes with neither --watch, --status, --interval nor --save-attachments"},
      {{"--list", "--status", "h", "1", "u"}, "--list goes with neither"},
      {{"--list", "--watch", "--interval", "5", "h", "1", "u"}, "--list goes with neither"},
      {{"--list", "--save-attachments", "d", "--message", "1", "h", "1", "u"},
       "--list goes with neither"},
      {{"--list", "--message", "1", "h", "1", "u"}, "--message goes with --save-attachments only"},
      {{"--list", "--format", "json", "h", "1", "u"},
       "--list prints mailbox names: --format does not go with it"},
      {{"--list", "--show", "total", "h", "1", "u"},
       "--list prints mailbox names: --show and --hide-zero do not go with it"},
      {{"--list", "--hide-zero", "h", "1", "u"},
       "--list prints mailbox names: --show and --hide-zero do not go with it"},
      {{"--list", "h", "1", "u", "INBOX"}, "--list lists every mailbox: it takes no MAILBOX"},
      {{"--list=yes", "h", "1", "u"}, "unknown option --list=yes"},
  };
  for (const Row& row : rows) {
    // front() is undefined on an empty vector, so a row without arguments gets a label of its own.
    SCOPED_TRACE(row.args.empty() ? "(none)" : row.args.front());
    const ParsedCommandLine parsed = Parse(row.args);
    EXPECT_EQ(parsed.kind, ParsedCommandLine::Error);
    // rfind from position 0 can match only at the very start, so this tests for a prefix. "PORT
    // must be a number" accepts the message that goes on with the range and the refused value; the
    // streamed text shows the full message on failure.
    EXPECT_EQ(parsed.error.rfind(row.error, 0), 0u) << parsed.error;
    // The rows with --password pass the word "secret" as the password. Other unknown options are
    // echoed whole, as --hide-zero=yes is, but this one must be cut before its value. The check
    // runs for every row, so no refusal in this table may use that word in its own text.
    EXPECT_EQ(parsed.error.find("secret"), std::string::npos) << "an argument echoed as a secret";
  }
}

TEST(OptionsTest, HelpAndVersionWinOverWrongArgumentsBeforeTheDoubleDash) {
  // Only the kind is expected, because for help and version the rest of the line does not count.
  // The bad format after -h and the timeout of 0 before --version must not turn the result into
  // Error. Where both are given the first one decides, so --version before --help gives Version.
  struct Row {
    std::vector<std::string> args;
    ParsedCommandLine::Kind kind;
  } rows[] = {
      {{"--help"}, ParsedCommandLine::Help},
      {{"-h", "--format", "xml"}, ParsedCommandLine::Help},
      {{"--timeout", "0", "--version"}, ParsedCommandLine::Version},
      {{"--version", "--help"}, ParsedCommandLine::Version},
      // A value and a name are not options.
      {{"--password-command", "--help", "h", "1", "u"}, ParsedCommandLine::Run},
      {{"h", "1", "u", "--", "--help"}, ParsedCommandLine::Run},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    // In the two Run rows --help was consumed as the value of --password-command or as a mailbox
    // name after the double dash.
    EXPECT_EQ(Parse(row.args).kind, row.kind);
  }
}

TEST(OptionsTest, TheShapeOfTheOutput) {
  // The three answers are tested together because they are linked. In these rows the count stands
  // alone for one mailbox in text format without --status. One line is printed for a count alone
  // or a bar format, however many mailboxes there are. The unseen figure is not needed only where
  // a count alone shows the total.
  struct Row {
    std::vector<std::string> args;
    // True for one mailbox whatever its name: the row with Work gives the same shape as the
    // default INBOX.
    bool countAlone;
    // Not the same as countAlone: waybar with one mailbox is a single line but no bare count, and
    // polybar keeps to one line even with --status.
    bool oneLine;
    // Follows the figure shown for a count alone, so "both" needs it and "total" does not, with or
    // without --hide-zero.
    bool needsUnseen;
  } rows[] = {
      {{"h", "1", "u"}, true, true, false},
      {{"--watch", "h", "1", "u", "Work"}, true, true, false},
      {{"--status", "h", "1", "u"}, false, false, true},
      {{"h", "1", "u", "INBOX", "Work"}, false, false, true},
      {{"--format", "json", "h", "1", "u"}, false, false, true},
      {{"--format", "waybar", "h", "1", "u"}, false, true, true},
      // The count alone of the unseen needs SEARCH UNSEEN after SELECT.
      {{"--show", "unseen", "h", "1", "u"}, true, true, true},
      {{"--show", "both", "h", "1", "u"}, true, true, true},
      {{"--show", "total", "--hide-zero", "h", "1", "u"}, true, true, false},
      // The bars colour by the unseen, whatever they show.
      {{"--format", "i3blocks", "--show", "total", "h", "1", "u", "INBOX", "Work"},
       false,
       true,
       true},
      {{"--format", "polybar", "--status", "h", "1", "u"}, false, true, true},
  };
  for (const Row& row : rows) {
    // The second argument is added because several rows begin with --format or --show; "--format
    // json" and "--format waybar" can then be told apart. Each row must have at least two
    // arguments for this index to be valid.
    SCOPED_TRACE(row.args.front() + " " + row.args[1]);
    const ParsedCommandLine parsed = Parse(row.args);
    // Stops before the shape functions are asked about the options of a refused line.
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Run) << parsed.error;
    EXPECT_EQ(CountAlone(parsed.options), row.countAlone);
    EXPECT_EQ(OneLineForAll(parsed.options), row.oneLine);
    EXPECT_EQ(NeedsUnseen(parsed.options), row.needsUnseen);
  }
}

}  // namespace
}  // namespace inboxcount
