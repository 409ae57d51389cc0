// The figures of inbox-count as lines of text, JSON or a status bar's (Waybar, i3blocks,
// polybar), the writer that puts each line out as soon as it is known, and the tool's messages as
// a terminal may show them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace inboxcount {

// What is known of one mailbox, in UTF-8.
// One of the newest unseen messages a tooltip lists: who wrote it and what about (UTF-8, cleaned
// of controls and cut by the watch).
struct NewestMessage {
  std::string from;
  std::string subject;

  bool operator==(const NewestMessage&) const = default;
};

struct Figures {
  std::string mailbox;
  // -1 while not known.
  int64_t messages = -1;
  int64_t unseen = -1;
  // The figures may be out of date; error says why.
  bool stale = false;
  std::string error;
  // Waybar's tooltip: the newest unseen messages, newest first.
  std::vector<NewestMessage> newest;
  // With several accounts: the account's name, which every line of the mailbox shows; else empty.
  std::string account = {};

  bool operator==(const Figures&) const = default;
};

// Whether a terminal must not be given the character as it is: the C0 controls, DEL, the C1
// controls (U+0080 to U+009F), and the marks that change the order or the lines of what is shown
// (the bidirectional embeddings, overrides, isolates and marks, and the line and paragraph
// separators).
bool IsTerminalControl(char32_t c);

// A JSON string literal of UTF-8 text: quotes, backslashes and every character IsTerminalControl
// names escaped; a broken UTF-8 sequence becomes U+FFFD, so the line is always valid UTF-8 and
// safe to show on a terminal.
std::string JsonString(std::string_view text);

// Text for a terminal (what a server wrote, inside the tool's messages): each character that
// IsTerminalControl names as \u followed by four hexadecimal digits (\u001b for ESC), each byte
// of a broken UTF-8 sequence as \x and two (\xff); everything else as it is.
std::string TerminalText(std::string_view text);

// The message as lines for standard error: each line break (LF, CR LF or CR) as LF, each line
// through TerminalText, exactly one LF at the end.
std::string ForStandardError(std::string_view message);

// Text for Pango markup (Waybar's labels and tooltips): &, < and > as entities.
std::string PangoText(std::string_view text);

// What a line for all the mailboxes together stands on: the sums of their figures (-1 while the
// figure of one is not known), and whether any of them may be out of date.
struct Together {
  int64_t messages = 0;
  int64_t unseen = 0;
  // Whether one of them has unseen messages, known even while another's figure is not.
  bool anyUnseen = false;
  bool stale = false;
};
Together Sum(const std::vector<Figures>& figures);

// What a bar shows the figures as: stale, unseen or read (Waybar's class and alt).
const char* BarState(const Together& together);

// The figures shown: UNSEEN, MESSAGES or UNSEEN/MESSAGES, ? for one not known; when out of date
// the text of a figure known ends in the mark ? (12?); empty with hideZero while the figure shown
// (the unseen with both) is 0 and up to date.
std::string ShownText(const Together& together, Show show, bool hideZero, bool markStale);

// The count alone: the number of messages, ? when it is not known, the last number and ? when
// it is stale.
std::string CountLine(const Figures& figures);
// MAILBOX<TAB>MESSAGES<TAB>UNSEEN, each figure as the count alone shows it; with an account
// ACCOUNT<TAB>MAILBOX<TAB>MESSAGES<TAB>UNSEEN.
std::string TableLine(const Figures& figures);
// {"mailbox": ..., "messages": ..., "unseen": ..., "stale": ...}, with "error" when stale;
// null for a figure not known; with an account "account" first.
std::string JsonLine(const Figures& figures);
// One object for Waybar's custom module: text the unseen of all mailboxes together (? while one
// is not known; --show may ask for others), a tooltip with a line per mailbox (and under it a
// line "SENDER — SUBJECT" for each of its newest unseen messages), class and alt stale, unseen
// or read.
std::string WaybarLine(const std::vector<Figures>& figures, Show show = Show::Unseen,
                       bool hideZero = false);
// i3blocks' JSON form: {"full_text": ...}, with "color" while unseen or stale.
std::string I3blocksLine(const std::vector<Figures>& figures, Show show, bool hideZero);
// polybar's text: the figures, inside %{F#rrggbb}...%{F-} while unseen or stale.
std::string PolybarLine(const std::vector<Figures>& figures, Show show, bool hideZero);
// The line for all the mailboxes together in the format of the options (OneLineForAll).
std::string OneLine(const Options& options, const std::vector<Figures>& figures);

// polybar gives a script one pipe for its standard output and standard error, so each line of
// an error would take the count's place in the bar. With --format polybar and standard error on
// the pipe of standard output, standard error goes to /dev/null (the password command's too);
// standard error sent elsewhere (2>>FILE) stays.
void KeepStandardErrorOffTheBar(const Options& options);

// Turns each report of the figures into lines on a stream, each flushed at once. In the first
// report every mailbox is shown; later ones show what changed (a line for all the mailboxes
// together is shown again when it changes).
class FiguresWriter {
 public:
  FiguresWriter(const Options& options, std::FILE* out) : options_(options), out_(out) {}

  // The lines for the figures, given what was written before; remembers what they show.
  std::vector<std::string> Lines(const std::vector<Figures>& figures);
  // Writes Lines(figures), each with its LF, and flushes.
  void Write(const std::vector<Figures>& figures);

 private:
  const Options& options_;
  std::FILE* out_;
  std::vector<Figures> last_;
  std::string lastWhole_;
};

}  // namespace inboxcount
