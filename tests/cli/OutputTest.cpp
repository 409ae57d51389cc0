// inbox-count's output: each format's lines for known, unknown and out-of-date figures, JSON that
// a strict reader takes back to the same text, and which lines each report of a watch gives.
#include "Output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/Json.h"

using idtest::Json;

namespace inboxcount {
namespace {

// Leaves stale, error and newest at the defaults of Figures, and the rows below count on those
// meaning up to date, with no error and no message list. A figure of -1 stands for one that is not
// known.
Figures Fresh(std::string mailbox, int64_t messages, int64_t unseen) {
  Figures f;
  f.mailbox = std::move(mailbox);
  f.messages = messages;
  f.unseen = unseen;
  return f;
}

// The braces fill Figures by position, with true landing in stale, so reordering the members of
// that struct would shift these values. Pass -1 for both figures to get a mailbox that never had
// any.
Figures Stale(std::string mailbox, int64_t messages, int64_t unseen, std::string error) {
  return {std::move(mailbox), messages, unseen, true, std::move(error), {}};
}

// Takes the figures by value and returns them, so a table row can wrap Fresh(...) in one
// expression.
Figures WithNewest(Figures f, std::vector<NewestMessage> newest) {
  f.newest = std::move(newest);
  return f;
}

TEST(OutputTest, JsonStringsReadBackAsTheSameText) {
  struct Row {
    std::string text;
    // Includes the surrounding quotes, which JsonString adds itself.
    std::string literal;
  } rows[] = {
      {"INBOX", R"("INBOX")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b/c", R"("a\\b/c")"},
      {"tab\there\nline\rCR", R"("tab\there\nline\rCR")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"Entwürfe", "\"Entwürfe\""},
      {"日本語 📬", "\"日本語 📬\""},
      // DEL and the C1 controls are escaped as the C0 ones are: the line may go to a terminal.
      {"\x7f", R"("\u007f")"},
      {"\xc2\x9b", R"("\u009b")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.literal);
    const std::string literal = JsonString(row.text);
    EXPECT_EQ(literal, row.literal);
    EXPECT_EQ(Json::Parse(literal).AsString(), row.text);
  }
}

// Every byte that cannot be decoded turns into its own U+FFFD; a broken sequence is not folded
// into one. So the two bytes E2 82 give two replacements, and the three bytes of the encoded
// surrogate ED A0 80 give three.
TEST(OutputTest, BrokenUtf8BecomesReplacementCharactersAndStaysValidJson) {
  // U+FFFD in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string text;
    // The text after parsing, not the literal.
    std::string readBack;
  } rows[] = {
      {"caf\xE9", "caf" + fffd},                        // Latin-1, not UTF-8
      {"\xC3", fffd},                                   // cut short at the end
      {"\xC0\xAF", fffd + fffd},                        // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", fffd + fffd},                        // a three-byte form cut short
      {"ok\xFFok", "ok" + fffd + "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.readBack);
    // Goes through the parser, so this holds whether the replacement is written raw or as an
    // escape; the json column of the next test settles that it is raw.
    EXPECT_EQ(Json::Parse(JsonString(row.text)).AsString(), row.readBack);
  }
}

// A text from a server (or a mail's sender) through each path to a terminal: standard error's
// escapes, JSON's, and the ? of a name on a table line. Nothing a terminal acts on stays raw.
TEST(OutputTest, TextsReachNoTerminalRaw) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    const char* what;
    // The bidirectional row splits its literal before "abc" because a, b and c are hex digits: in
    // one piece, \xae would swallow them and no longer be one byte.
    std::string text;
    std::string terminal;
    // The whole literal with its quotes. Broken bytes are already U+FFFD here, whereas the
    // terminal column still shows their values.
    std::string json;
    std::string table;
  } rows[] = {
      {"escape sequence", "\x1b[31mred\x1b[0m", R"(\u001b[31mred\u001b[0m)",
       R"("\u001b[31mred\u001b[0m")", "?[31mred?[0m"},
      {"title change", "\x1b]0;owned\x07", R"(\u001b]0;owned\u0007)", R"("\u001b]0;owned\u0007")",
       "?]0;owned?"},
      {"NUL", std::string("a\0b", 3), R"(a\u0000b)", R"("a\u0000b")", "a?b"},
      {"CR", "a\rb", R"(a\u000db)", R"("a\rb")", "a?b"},
      {"bell and backspaces", "\x07x\b\b", R"(\u0007x\u0008\u0008)", R"("\u0007x\b\b")", "?x??"},
      {"tab", "a\tb", R"(a\u0009b)", R"("a\tb")", "a?b"},
      {"DEL", "a\x7f", R"(a\u007f)", R"("a\u007f")", "a?"},
      {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"(\u0080\u0085\u009b\u009f)",
       R"("\u0080\u0085\u009b\u009f")", "????"},
      {"bidirectional override and isolate",
       "\xe2\x80\xae"
       "abc\xe2\x81\xa6",
       R"(\u202eabc\u2066)", R"("\u202eabc\u2066")", "?abc?"},
      {"marks and separators", "\xd8\x9c\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9",
       R"(\u061c\u200f\u2028\u2029)", R"("\u061c\u200f\u2028\u2029")", "????"},
      {"Latin-1, not UTF-8", "caf\xe9", R"(caf\xe9)", "\"caf" + fffd + "\"", "caf?"},
      {"overlong ESC", "\xc0\x9b", R"(\xc0\x9b)", "\"" + fffd + fffd + "\"", "??"},
      {"cut short", "x\xe2\x80", R"(x\xe2\x80)", "\"x" + fffd + fffd + "\"", "x??"},
      {"backslash stays", "a\\b", "a\\b", R"("a\\b")", "a\\b"},
      // The neighbours of what is escaped stay as they are.
      {"printable text", "Entwürfe 日本 📬 \xc2\xa0\xe2\x80\xaf\xe2\x80\x8b~",
       "Entwürfe 日本 📬 \xc2\xa0\xe2\x80\xaf\xe2\x80\x8b~",
       "\"Entwürfe 日本 📬 \xc2\xa0\xe2\x80\xaf\xe2\x80\x8b~\"",
       "Entwürfe 日本 📬 \xc2\xa0\xe2\x80\xaf\xe2\x80\x8b~"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(TerminalText(row.text), row.terminal);
    EXPECT_EQ(JsonString(row.text), row.json);
    // The figures 1 and 0 are fixed, so only the name can make this line differ between rows.
    EXPECT_EQ(TableLine(Fresh(row.text, 1, 0)), row.table + "\t1\t0");
    // Standard error: the same escapes, a CR as a line break.
    const std::string err = ForStandardError(row.text);
    // ForStandardError should equal TerminalText plus a final LF, except where the text holds a
    // line break.
    std::string expected = row.terminal;
    if (row.text == "a\rb") expected = "a\nb";
    EXPECT_EQ(err, expected + "\n");
    // The error of a stale mailbox in JSON and in Waybar's tooltip, escaped and read back.
    const Figures stale = Stale("INBOX", 1, 0, row.text);
    // The error has to be the last value, with only the closing brace after it. The NUL row's
    // literal is 10 characters long, so it must start 11 before the end of the line. A literal
    // that is missing gives npos and fails as well.
    EXPECT_EQ(JsonLine(stale).find(row.json), JsonLine(stale).size() - row.json.size() - 1);
    // The inner braces make a list of one mailbox. No row's text holds &, < or >, so the tooltip's
    // markup escaping changes nothing and the plain text can be compared.
    const Json waybar = Json::Parse(WaybarLine({stale}));
    EXPECT_EQ(waybar["tooltip"].AsString(),
              "INBOX: 0 unseen of 1 (out of date: " + Json::Parse(row.json).AsString() + ")");
  }
}

// CR LF and a lone CR both become LF, the line breaks at the end are dropped, and one LF is added.
// "\r\n\r\n" thus shrinks to nothing and comes out as "\n", the same as an empty message, while a
// blank line in the middle stays.
TEST(OutputTest, StandardErrorGetsLinesEndingInOneLf) {
  struct Row {
    // The last row appends its NUL as a separate one-character string, because a NUL inside the
    // literal would end the text there.
    std::string message;
    std::string err;
  } rows[] = {
      {"", "\n"},
      {"one line", "one line\n"},
      {"Socket Error # 111\nConnection refused", "Socket Error # 111\nConnection refused\n"},
      {"crlf\r\nnext\r\n", "crlf\nnext\n"},
      {"cr\rnext", "cr\nnext\n"},
      {"blank\n\nline\n\n\n", "blank\n\nline\n"},
      {"\r\n\r\n", "\n"},
      {"esc\x1b\nnul" + std::string(1, '\0') + "\r\n", "esc\\u001b\nnul\\u0000\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(ForStandardError(row.message), row.err);
  }
}

// Runs the same figures through the three formats for a single mailbox, so a row shows how they
// differ on one state. An unknown figure is ? in text and null in JSON.
TEST(OutputTest, LinesOfEachFormat) {
  struct Row {
    Figures figures;
    // CountLine shows the messages only. A stale 6 is "6?", but a stale unknown is a single "?",
    // not a figure and a mark.
    std::string count;
    // Here both figures carry the mark, as in 6? and 2?.
    std::string table;
    std::string json;
  } rows[] = {
      {Fresh("INBOX", 6, 2), "6", "INBOX\t6\t2",
       R"({"mailbox": "INBOX", "messages": 6, "unseen": 2, "stale": false})"},
      {Fresh("Work", 0, 0), "0", "Work\t0\t0",
       R"({"mailbox": "Work", "messages": 0, "unseen": 0, "stale": false})"},
      // SELECT alone gives no unseen figure; a server may refuse SEARCH.
      {Fresh("INBOX", 6, -1), "6", "INBOX\t6\t?",
       R"({"mailbox": "INBOX", "messages": 6, "unseen": null, "stale": false})"},
      // Out of date: the text formats show the last figures with the mark ?.
      {Stale("INBOX", 6, 2, "h:993: Connection reset by peer"), "6?", "INBOX\t6?\t2?",
       R"({"mailbox": "INBOX", "messages": 6, "unseen": 2, "stale": true, "error": "h:993: Connection reset by peer"})"},
      {Stale("INBOX", -1, -1, "h:993: Socket Error # 111\nConnection refused"), "?", "INBOX\t?\t?",
       R"({"mailbox": "INBOX", "messages": null, "unseen": null, "stale": true, "error": "h:993: Socket Error # 111\nConnection refused"})"},
      // A name's tab or line break would break the line in text; JSON escapes it.
      {Fresh("a\tb\nc", 1, 1), "1", "a?b?c\t1\t1",
       R"({"mailbox": "a\tb\nc", "messages": 1, "unseen": 1, "stale": false})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.table);
    EXPECT_EQ(CountLine(row.figures), row.count);
    EXPECT_EQ(TableLine(row.figures), row.table);
    const std::string json = JsonLine(row.figures);
    EXPECT_EQ(json, row.json);
    const Json value = Json::Parse(json);
    // The name comes back whole from JSON: "a\tb\nc" is restored, although its table line could
    // only show a?b?c.
    EXPECT_EQ(value["mailbox"].AsString(), row.figures.mailbox);
    EXPECT_EQ(value["stale"].AsBool(), row.figures.stale);
    // The error key is there only for stale figures; fresh ones leave it out and do not set it to
    // null.
    EXPECT_EQ(value.Has("error"), row.figures.stale);
    // AsInt is asked only for a known figure, since -1 is written as null; the comparison with
    // row.json already covers that case.
    if (row.figures.messages >= 0) {
      EXPECT_EQ(value["messages"].AsInt(), row.figures.messages);
    }
    if (row.figures.unseen < 0) {
      EXPECT_TRUE(value["unseen"].IsNull());
    }
  }
}

// The text is the sum of the unseen figures, 2 + 1 = 3 for two mailboxes, and the tooltip has a
// line for each mailbox. Stale takes precedence for the class, then unseen, then read, which is
// also the class when the only unseen figure is unknown.
TEST(OutputTest, WaybarObjectForEachState) {
  struct Row {
    const char* what;
    std::vector<Figures> figures;
    std::string text;
    // Compared after parsing, so \n here is a real line break between tooltip lines.
    std::string tooltip;
    // Expected under both class and alt.
    std::string cssClass;
  } rows[] = {
      {"nothing unseen", {Fresh("INBOX", 6, 0)}, "0", "INBOX: 0 unseen of 6", "read"},
      {"unseen in two mailboxes",
       {Fresh("INBOX", 6, 2), Fresh("Work", 3, 1)},
       "3",
       "INBOX: 2 unseen of 6\nWork: 1 unseen of 3",
       "unseen"},
      {"stale wins over unseen",
       {Stale("INBOX", 6, 2, "h:993: gone")},
       "2",
       "INBOX: 2 unseen of 6 (out of date: h:993: gone)",
       "stale"},
      {"not known yet",
       {Stale("INBOX", -1, -1, "h:993: not connected yet")},
       "?",
       "INBOX: ? unseen of ? (out of date: h:993: not connected yet)",
       "stale"},
      {"unseen not known", {Fresh("INBOX", 6, -1)}, "?", "INBOX: ? unseen of 6", "read"},
      // Waybar reads the tooltip as Pango markup.
      {"markup in a name",
       {Fresh("Bills & <Receipts>", 2, 1)},
       "1",
       "Bills &amp; &lt;Receipts&gt;: 1 unseen of 2",
       "unseen"},
      // The newest unseen messages under their mailbox, newest first, markup escaped; a
      // message without a sender or a subject shows what it has.
      {"the newest unseen messages",
       {WithNewest(Fresh("INBOX", 6, 3), {{"Zo\xc3\xab Example", "Lunch on Friday?"},
                                          {"<b>Bob</b>", "Tom & Jerry"},
                                          {"", "No sender"},
                                          {"ann@example.org", ""}}),
        Fresh("Work", 3, 0)},
       "3",
       "INBOX: 3 unseen of 6\nZo\xc3\xab Example \xe2\x80\x94 Lunch on Friday?\n"
       "&lt;b&gt;Bob&lt;/b&gt; \xe2\x80\x94 Tom &amp; Jerry\nNo sender\nann@example.org\n"
       "Work: 0 unseen of 3",
       "unseen"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string line = WaybarLine(row.figures);
    // Tooltips of several lines must carry their breaks as JSON escapes; a raw one would split the
    // object.
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one object per line";
    const Json value = Json::Parse(line);
    // Text, tooltip, class and alt, and nothing else: a new key has to be added here too.
    EXPECT_EQ(value.AsObject().size(), 4u);
    EXPECT_EQ(value["text"].AsString(), row.text);
    EXPECT_EQ(value["tooltip"].AsString(), row.tooltip);
    EXPECT_EQ(value["class"].AsString(), row.cssClass);
    // format-icons picks its icon by alt.
    EXPECT_EQ(value["alt"].AsString(), row.cssClass);
  }
}

// The line for all the mailboxes together, in each one-line format, for fresh, stale, unknown and
// zero figures, with and without --show and --hide-zero.
TEST(OutputTest, OneLineOfEachFormatForEachState) {
  // The two mailboxes add up to 3 unseen of 9. zero and empty differ in their total, which shows
  // that --hide-zero looks at the figure on display: with the total shown, zero stays "6" and only
  // empty vanishes, while "both" goes by the unseen figure and hides zero. In partly, one unknown
  // figure makes the whole sum "?", yet the mailbox with a known unseen message still sets the
  // colour.
  const std::vector<Figures> fresh{Fresh("INBOX", 6, 2)},
      two{Fresh("INBOX", 6, 2), Fresh("Work", 3, 1)}, stale{Stale("INBOX", 6, 2, "h:1: gone")},
      unknown{Stale("INBOX", -1, -1, "h:1: not connected yet")}, zero{Fresh("INBOX", 6, 0)},
      empty{Fresh("INBOX", 0, 0)}, staleZero{Stale("INBOX", 6, 0, "h:1: gone")},
      partly{Fresh("INBOX", 6, -1), Fresh("Work", 3, 1)};
  struct Row {
    // Only the options; the loop adds the positional arguments.
    std::vector<std::string> options;
    std::vector<Figures> figures;
    // With "both", stale figures get one mark at the end, as in 2/6?. The colour follows the
    // unseen figure even when the total is shown. The Waybar rows use the delimiter j because a
    // tooltip ending in )" would close a plain raw string early.
    std::string line;
  } rows[] = {
      // The count alone: the total unless --show says otherwise; the last figure and ? when
      // stale; ? alone while not known.
      {{}, fresh, "6"},
      {{}, stale, "6?"},
      {{}, unknown, "?"},
      {{}, zero, "6"},
      {{"--hide-zero"}, empty, ""},
      {{"--hide-zero"}, zero, "6"},
      {{"--show", "unseen"}, fresh, "2"},
      {{"--show", "unseen"}, stale, "2?"},
      {{"--show", "unseen"}, unknown, "?"},
      {{"--show", "unseen"}, zero, "0"},
      {{"--show", "unseen", "--hide-zero"}, zero, ""},
      // Hidden only while up to date: a stale zero shows that it is stale.
      {{"--show", "unseen", "--hide-zero"}, staleZero, "0?"},
      {{"--show", "both"}, fresh, "2/6"},
      {{"--show", "both"}, stale, "2/6?"},
      {{"--show", "both"}, unknown, "?/?"},
      {{"--show", "both", "--hide-zero"}, zero, ""},
      // i3blocks' JSON form: coloured while unseen or stale, the bar's own colour while read.
      {{"--format", "i3blocks"}, fresh, R"({"full_text": "2", "color": "#f0c674"})"},
      {{"--format", "i3blocks"}, two, R"({"full_text": "3", "color": "#f0c674"})"},
      {{"--format", "i3blocks"}, stale, R"({"full_text": "2?", "color": "#cc6666"})"},
      {{"--format", "i3blocks"}, unknown, R"({"full_text": "?", "color": "#cc6666"})"},
      {{"--format", "i3blocks"}, zero, R"({"full_text": "0"})"},
      {{"--format", "i3blocks"}, partly, R"({"full_text": "?", "color": "#f0c674"})"},
      {{"--format", "i3blocks", "--hide-zero"}, zero, R"({"full_text": ""})"},
      {{"--format", "i3blocks", "--hide-zero"},
       staleZero,
       R"({"full_text": "0?", "color": "#cc6666"})"},
      {{"--format", "i3blocks", "--show", "total"},
       two,
       R"({"full_text": "9", "color": "#f0c674"})"},
      {{"--format", "i3blocks", "--show", "both"},
       two,
       R"({"full_text": "3/9", "color": "#f0c674"})"},
      // polybar's format tags around the text.
      {{"--format", "polybar"}, fresh, "%{F#f0c674}2%{F-}"},
      {{"--format", "polybar"}, two, "%{F#f0c674}3%{F-}"},
      {{"--format", "polybar"}, stale, "%{F#cc6666}2?%{F-}"},
      {{"--format", "polybar"}, unknown, "%{F#cc6666}?%{F-}"},
      {{"--format", "polybar"}, zero, "0"},
      {{"--format", "polybar", "--hide-zero"}, zero, ""},
      {{"--format", "polybar", "--hide-zero"}, staleZero, "%{F#cc6666}0?%{F-}"},
      {{"--format", "polybar", "--show", "both"}, stale, "%{F#cc6666}2/6?%{F-}"},
      {{"--format", "polybar", "--show", "total", "--hide-zero"}, empty, ""},
      // Waybar: the stale state is the class and alt, the text stays the figure alone.
      {{"--format", "waybar"},
       fresh,
       R"j({"text": "2", "tooltip": "INBOX: 2 unseen of 6", "class": "unseen", "alt": "unseen"})j"},
      {{"--format", "waybar"},
       stale,
       R"j({"text": "2", "tooltip": "INBOX: 2 unseen of 6 (out of date: h:1: gone)", "class": "stale", "alt": "stale"})j"},
      {{"--format", "waybar"},
       unknown,
       R"j({"text": "?", "tooltip": "INBOX: ? unseen of ? (out of date: h:1: not connected yet)", "class": "stale", "alt": "stale"})j"},
      {{"--format", "waybar"},
       zero,
       R"j({"text": "0", "tooltip": "INBOX: 0 unseen of 6", "class": "read", "alt": "read"})j"},
      {{"--format", "waybar", "--hide-zero"},
       zero,
       R"j({"text": "", "tooltip": "INBOX: 0 unseen of 6", "class": "read", "alt": "read"})j"},
      {{"--format", "waybar", "--hide-zero"},
       staleZero,
       R"j({"text": "0", "tooltip": "INBOX: 0 unseen of 6 (out of date: h:1: gone)", "class": "stale", "alt": "stale"})j"},
      {{"--format", "waybar", "--show", "both"},
       two,
       R"j({"text": "3/9", "tooltip": "INBOX: 2 unseen of 6\nWork: 1 unseen of 3", "class": "unseen", "alt": "unseen"})j"},
  };
  for (const Row& row : rows) {
    // A copy, as the row is const and the arguments are added to it.
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"h", "1", "u"});
    // The views own no text, so args must stay alive and unchanged from here on.
    const std::vector<std::string_view> views(args.begin(), args.end());
    // Options come from the real parser instead of being filled in by hand, so the default figure
    // of each format is tested too: the total for the count, the unseen figure for the bars.
    const ParsedCommandLine parsed = ParseCommandLine(views);
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Run) << parsed.error;
    SCOPED_TRACE(row.line);
    const std::string line = OneLine(parsed.options, row.figures);
    EXPECT_EQ(line, row.line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // These two must stay valid JSON even when hidden, where the text is empty but the object
    // remains. The count and polybar formats are plain text.
    if (parsed.options.format == Format::I3blocks || parsed.options.format == Format::Waybar) {
      EXPECT_NO_THROW(Json::Parse(line));
    }
  }
}

// One pass over the text: < becomes &lt; and the & of that result is not escaped again. Both kinds
// of quotes stay as they are.
TEST(OutputTest, PangoTextEscapesMarkupOnly) {
  EXPECT_EQ(PangoText("a & b < c > d \"e\" 'f' ü"), "a &amp; b &lt; c &gt; d \"e\" 'f' ü");
}

// What a watch's reports give, report after report.
TEST(OutputTest, WriterShowsEveryMailboxFirstThenWhatChanged) {
  // A report lists all the watched mailboxes, changed or not. In lines, {} means that nothing is
  // printed, while {""} means one empty line, which is how a bar's old text gets cleared when
  // --hide-zero takes effect.
  struct Step {
    std::vector<Figures> report;
    std::vector<std::string> lines;
  };
  struct Row {
    const char* what;
    // A whole command line. Without --format, the mailboxes named decide the layout: none gives
    // the count alone, two give the table.
    std::vector<std::string> args;
    // Order matters, as each step is compared with what the steps before it left on show.
    std::vector<Step> steps;
  };
  const Figures inbox6 = Fresh("INBOX", 6, 2), inbox7 = Fresh("INBOX", 7, 3);
  // work has nothing unseen and workRead has one unseen message, so going from one to the other
  // raises the bar's sum from 3 to 4 next to inbox7.
  const Figures work = Fresh("Work", 1, 0), workRead = Fresh("Work", 1, 1);
  // Same figures as inbox6 and work, so against those only the stale state differs.
  const Figures inboxLost = Stale("INBOX", 6, 2, "h:1: gone"),
                workLost = Stale("Work", 1, 0, "h:1: gone");
  // Table and JSON repeat only the mailboxes whose line changed; the bar formats give one line for
  // all of them. What counts is the line as shown, so a change in a figure that the format leaves
  // out prints nothing.
  const Row rows[] = {
      {"count alone",
       {"h", "1", "u"},
       {{{inbox6}, {"6"}},
        {{inbox7}, {"7"}},
        {{Fresh("INBOX", 7, 0)}, {}},  // unseen is not shown, so nothing changed
        {{inboxLost}, {"6?"}},
        {{inbox7}, {"7"}}}},
      {"table",
       {"h", "1", "u", "INBOX", "Work"},
       {{{inbox6, work}, {"INBOX\t6\t2", "Work\t1\t0"}},
        {{inbox7, work}, {"INBOX\t7\t3"}},
        {{inbox7, workRead}, {"Work\t1\t1"}},
        {{inboxLost, workLost}, {"INBOX\t6?\t2?", "Work\t1?\t0?"}}}},
      {"json",
       {"--format", "json", "h", "1", "u", "INBOX", "Work"},
       {{{inbox6, work},
         {R"({"mailbox": "INBOX", "messages": 6, "unseen": 2, "stale": false})",
          R"({"mailbox": "Work", "messages": 1, "unseen": 0, "stale": false})"}},
        {{inbox6, workRead},
         {R"({"mailbox": "Work", "messages": 1, "unseen": 1, "stale": false})"}},
        {{inbox6, workRead}, {}}}},
      {"polybar",
       {"--format", "polybar", "--hide-zero", "h", "1", "u", "INBOX", "Work"},
       {{{inbox6, work}, {"%{F#f0c674}2%{F-}"}},
        {{inbox7, work}, {"%{F#f0c674}3%{F-}"}},
        {{inbox7, workRead}, {"%{F#f0c674}4%{F-}"}},
        {{Fresh("INBOX", 7, 0), work}, {""}},
        {{Fresh("INBOX", 8, 0), work}, {}},  // the total is not shown, so nothing changed
        {{inboxLost, workLost}, {"%{F#cc6666}2?%{F-}"}}}},
      {"i3blocks",
       {"--format", "i3blocks", "h", "1", "u"},
       {{{inbox6}, {R"({"full_text": "2", "color": "#f0c674"})"}},
        {{inboxLost}, {R"({"full_text": "2?", "color": "#cc6666"})"}},
        {{inbox6}, {R"({"full_text": "2", "color": "#f0c674"})"}}}},
      {"waybar",
       {"--format", "waybar", "h", "1", "u", "INBOX", "Work"},
       {{{inbox6, work}, {WaybarLine({inbox6, work})}},
        {{inbox6, work}, {}},
        {{inbox7, work}, {WaybarLine({inbox7, work})}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<std::string_view> args(row.args.begin(), row.args.end());
    const ParsedCommandLine parsed = ParseCommandLine(args);
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Run) << parsed.error;
    // One writer for all the steps of a row, since it remembers what it showed last; a new one for
    // each row makes the first report print in full.
    FiguresWriter writer(parsed.options, stdout);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      // Nested in the row's trace, so a failure names both the format and the report, counted from
      // 1.
      SCOPED_TRACE("report " + std::to_string(i + 1));
      // Lines also updates what the writer remembers, so it must be called exactly once for each
      // step.
      EXPECT_EQ(writer.Lines(row.steps[i].report), row.steps[i].lines);
    }
  }
}

TEST(OutputTest, WriterFlushesEachReportAsLines) {
  // Opened for both writing and reading, and removed by the C library when closed.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Two mailboxes and no --format select the table.
  const ParsedCommandLine parsed = ParseCommandLine({"h", "1", "u", "INBOX", "Work"});
  FiguresWriter writer(parsed.options, file);
  writer.Write({Fresh("INBOX", 6, 2), Fresh("Work", 1, 0)});
  // Only the INBOX line differs from the first report, so this adds one line and not two.
  writer.Write({Fresh("INBOX", 7, 2), Fresh("Work", 1, 0)});
  // The writes left the position at the end, and C requires a repositioning call before a stream
  // that was written to is read.
  std::rewind(file);
  char buffer[256] = {};
  // The expected text is 10 + 9 + 10 = 29 bytes, far below the limit, so any surplus output would
  // be read too and fail the comparison.
  const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
  // The writer still holds this pointer, so nothing may be written through it after this.
  std::fclose(file);
  EXPECT_EQ(std::string(buffer, got), "INBOX\t6\t2\nWork\t1\t0\nINBOX\t7\t2\n");
}

}  // namespace
}  // namespace inboxcount
