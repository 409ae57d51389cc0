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

// Figures that are up to date: stale and error keep their defaults. A negative number stands for a
// figure that is not known.
Figures Fresh(std::string mailbox, int64_t messages, int64_t unseen) {
  Figures f;
  f.mailbox = std::move(mailbox);
  f.messages = messages;
  f.unseen = unseen;
  return f;
}

// The braces fill the fields by position (mailbox, messages, unseen, stale, error), so reordering
// the struct would break this. The numbers are the last ones known, or -1 if there were none.
Figures Stale(std::string mailbox, int64_t messages, int64_t unseen, std::string error) {
  return {std::move(mailbox), messages, unseen, true, std::move(error)};
}

TEST(OutputTest, JsonStringsReadBackAsTheSameText) {
  struct Row {
    // Texts holding control bytes are built with an explicit length: without the 7, the string
    // "nul\0end" would stop at its zero byte and the row would test just "nul".
    std::string text;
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
      {"\x7f", "\"\x7f\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.literal);
    const std::string literal = JsonString(row.text);
    EXPECT_EQ(literal, row.literal);
    // Reading the literal back catches a mistake that the hand-written expectation might share
    // with the code.
    EXPECT_EQ(Json::Parse(literal).AsString(), row.text);
  }
}

TEST(OutputTest, BrokenUtf8BecomesReplacementCharactersAndStaysValidJson) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string text;
    // Each rejected byte gives one replacement character, and reading resumes at the next byte.
    // For E2 82 the lead byte lacks its second continuation byte and is replaced; 82 cannot start
    // a character, so it is replaced too. Good text around a bad byte survives, as in "ok\xFFok".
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
    // Checked through the parser, so it does not matter whether the replacement is written as raw
    // bytes or as an escape.
    EXPECT_EQ(Json::Parse(JsonString(row.text)).AsString(), row.readBack);
  }
}

// The same figures go through the three line formats. JSON keeps the last known numbers of stale
// figures and marks them, whereas the text forms print "?" for them. In the table a tab or line
// break in a name also turns into "?", because the tab separates the columns.
TEST(OutputTest, LinesOfEachFormat) {
  struct Row {
    Figures figures;
    std::string count;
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
      // Out of date: the text formats cannot say so beside the number, so they show none.
      {Stale("INBOX", 6, 2, "h:993: Connection reset by peer"), "?", "INBOX\t?\t?",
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
    EXPECT_EQ(value["mailbox"].AsString(), row.figures.mailbox);
    EXPECT_EQ(value["stale"].AsBool(), row.figures.stale);
    // The error key exists only for stale figures; it is left out otherwise, not written as null
    // or empty.
    EXPECT_EQ(value.Has("error"), row.figures.stale);
    // An unknown count is written as null, which has no integer to read, so the number is compared
    // only when it is known.
    if (row.figures.messages >= 0) {
      EXPECT_EQ(value["messages"].AsInt(), row.figures.messages);
    }
    if (row.figures.unseen < 0) {
      EXPECT_TRUE(value["unseen"].IsNull());
    }
  }
}

// The text is the sum of the unseen figures, 2 + 1 = 3 for two mailboxes, or "?" when the figure
// is unknown. Stale takes precedence as the class, and an unknown unseen figure still gives
// "read". Unlike the text formats, this one goes on showing stale numbers, since the class and the
// tooltip can say that they are old.
TEST(OutputTest, WaybarObjectForEachState) {
  struct Row {
    const char* what;
    std::vector<Figures> figures;
    std::string text;
    std::string tooltip;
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string line = WaybarLine(row.figures);
    // A tooltip for several mailboxes contains line breaks; they must appear as escapes, or the
    // object would be spread over several lines.
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one object per line";
    const Json value = Json::Parse(line);
    // Exactly the three keys read below, so an additional one fails the test.
    EXPECT_EQ(value.AsObject().size(), 3u);
    EXPECT_EQ(value["text"].AsString(), row.text);
    EXPECT_EQ(value["tooltip"].AsString(), row.tooltip);
    EXPECT_EQ(value["class"].AsString(), row.cssClass);
  }
}

TEST(OutputTest, PangoTextEscapesMarkupOnly) {
  // The ampersand of a produced "&lt;" must not be escaped again, which would happen if "&" were
  // replaced after "<". Both kinds of quotes stay as they are.
  EXPECT_EQ(PangoText("a & b < c > d \"e\" 'f' ü"), "a &amp; b &lt; c &gt; d \"e\" 'f' ü");
}

// What a watch's reports give, report after report.
TEST(OutputTest, WriterShowsEveryMailboxFirstThenWhatChanged) {
  // One report and the lines it should give. The steps of a row build on each other, because the
  // writer compares with what it showed before.
  struct Step {
    std::vector<Figures> report;
    std::vector<std::string> lines;
  };
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::vector<Step> steps;
  };
  const Figures inbox6 = Fresh("INBOX", 6, 2), inbox7 = Fresh("INBOX", 7, 3);
  const Figures work = Fresh("Work", 1, 0), workRead = Fresh("Work", 1, 1);
  const Figures inboxLost = Stale("INBOX", 6, 2, "h:1: gone"),
                workLost = Stale("Work", 1, 0, "h:1: gone");
  // What counts as a change is the printed line, not the figures. In the first row, going from 7
  // messages with 3 unseen to 7 with 0 prints nothing, while losing the connection prints "?" and
  // getting it back prints "7" again. Table and JSON repeat only the mailbox that changed; Waybar
  // has one object for all mailboxes, so a change in one prints the whole object.
  const Row rows[] = {
      {"count alone",
       {"h", "1", "u"},
       {{{inbox6}, {"6"}},
        {{inbox7}, {"7"}},
        {{Fresh("INBOX", 7, 0)}, {}},  // unseen is not shown, so nothing changed
        {{inboxLost}, {"?"}},
        {{inbox7}, {"7"}}}},
      {"table",
       {"h", "1", "u", "INBOX", "Work"},
       {{{inbox6, work}, {"INBOX\t6\t2", "Work\t1\t0"}},
        {{inbox7, work}, {"INBOX\t7\t3"}},
        {{inbox7, workRead}, {"Work\t1\t1"}},
        {{inboxLost, workLost}, {"INBOX\t?\t?", "Work\t?\t?"}}}},
      {"json",
       {"--format", "json", "h", "1", "u", "INBOX", "Work"},
       {{{inbox6, work},
         {R"({"mailbox": "INBOX", "messages": 6, "unseen": 2, "stale": false})",
          R"({"mailbox": "Work", "messages": 1, "unseen": 0, "stale": false})"}},
        {{inbox6, workRead},
         {R"({"mailbox": "Work", "messages": 1, "unseen": 1, "stale": false})"}},
        {{inbox6, workRead}, {}}}},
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
    // One writer per row, created outside the loop over the steps: a new one for each step would
    // treat each report as the first and show all mailboxes.
    FiguresWriter writer(parsed.options, stdout);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("report " + std::to_string(i + 1));
      EXPECT_EQ(writer.Lines(row.steps[i].report), row.steps[i].lines);
    }
  }
}

TEST(OutputTest, WriterFlushesEachReportAsLines) {
  // A temporary file that the C library removes when it is closed, so the test leaves nothing
  // behind.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const ParsedCommandLine parsed = ParseCommandLine({"h", "1", "u", "INBOX", "Work"});
  FiguresWriter writer(parsed.options, file);
  writer.Write({Fresh("INBOX", 6, 2), Fresh("Work", 1, 0)});
  // Only INBOX differs from the first report, so this call should add a single line.
  writer.Write({Fresh("INBOX", 7, 2), Fresh("Work", 1, 0)});
  // C requires a repositioning call between writing to a stream and reading from it; this one also
  // goes back to the start.
  std::rewind(file);
  char buffer[256] = {};
  const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  // Built with the length fread returned, so a stray zero byte would show up. The two reports make
  // 10 + 9 + 10 = 29 bytes, well within the buffer.
  EXPECT_EQ(std::string(buffer, got), "INBOX\t6\t2\nWork\t1\t0\nINBOX\t7\t2\n");
}

}  // namespace
}  // namespace inboxcount
