// The figures of inbox-count as lines of text, JSON or Waybar's custom module, the writer that
// puts each line out as soon as it is known, and the tool's messages as a terminal may show them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Options.h"

namespace inboxcount {

// What is known of one mailbox, in UTF-8.
struct Figures {
  std::string mailbox;
  // -1 while not known.
  int64_t messages = -1;
  int64_t unseen = -1;
  // The figures may be out of date; error says why.
  bool stale = false;
  std::string error;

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

// The count alone: the number of messages, or ? when it is not known or stale.
std::string CountLine(const Figures& figures);
// MAILBOX<TAB>MESSAGES<TAB>UNSEEN, with ? for a figure not known or stale.
std::string TableLine(const Figures& figures);
// {"mailbox": ..., "messages": ..., "unseen": ..., "stale": ...}, with "error" when stale;
// null for a figure not known.
std::string JsonLine(const Figures& figures);
// One object for Waybar's custom module: text the unseen of all mailboxes together (? while one
// is not known), a tooltip with a line per mailbox, class stale, unseen or read.
std::string WaybarLine(const std::vector<Figures>& figures);

// Turns each report of the figures into lines on a stream, each flushed at once. In the first
// report every mailbox is shown; later ones show what changed (the waybar object and the count
// alone are whole lines, shown again when they change).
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
