/*
 * Turns mailbox counts into lines for a terminal, JSON readers and status bars. The formats that
 * show all mailboxes together first pass through Sum, and BarState and ShownText then pick the
 * state and the text from that total; table and JSON lines take one mailbox each. Text from
 * outside is walked one UTF-8 character at a time by CharacterAt, and each output form decides
 * what to put in place of controls and broken bytes. FiguresWriter sits on top and remembers the
 * last report, so its calls must come in the order of the reports.
 */
#include "Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace inboxcount {

namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of text (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when it is not one.
size_t SequenceLength(std::string_view text) {
  // Bytes are read as unsigned, since a plain char may be signed and 0xC2 would then compare as
  // negative. The text must not be empty: byte 0 is read unchecked, and the callers loop only
  // while text is left.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (first < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    // Only the second byte needs a narrower range: after E0 a byte below A0 would be overlong, and
    // after ED one above 9F would give a surrogate (ED A0 80 is U+D800).
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    // F0 followed by less than 90 would encode something below U+10000, and F4 followed by more
    // than 8F something above U+10FFFF.
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is tested first, so the later bytes are read only when they exist; a sequence cut off
  // at the end of the text counts as broken.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

constexpr char Hex[] = "0123456789abcdef";

// One character of UTF-8 text: its code point and length; length 0 for a broken sequence (whose
// first byte is then to be taken alone).
struct Character {
  char32_t value = 0;
  size_t length = 0;
};

Character CharacterAt(std::string_view text) {
  const size_t length = SequenceLength(text);
  if (length == 0) return {};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (length == 1) return {byte(0), 1};
  // The shift leaves the payload bits of the first byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. E2 80 94 starts as 2, and six bits from each further byte make it U+2014.
  char32_t value = byte(0) & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return {value, length};
}

// \u and four hexadecimal digits: every character IsTerminalControl names lies below U+10000.
void AppendUnicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  // Takes four bits at a time from the top, so ESC (0x1B) gives 0, 0, 1, b.
  for (int shift = 12; shift >= 0; shift -= 4) out += Hex[(c >> shift) & 0xF];
}

void AppendEscapedAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      break;
  }
  if (IsTerminalControl(static_cast<unsigned char>(c))) return AppendUnicodeEscape(out, c);
  out += c;
}

// A figure on a text line: ? when it is not known, the mark ? after it when it may be out of
// date, so that a bar still shows the last count and that it is stale.
std::string Figure(int64_t value, bool stale) {
  // Not known wins over stale, so a figure never shows as two question marks.
  if (value < 0) return "?";
  return std::to_string(value) + (stale ? "?" : "");
}

// The colours of the text bars, those of the README's Waybar style: none while all is read.
const char* BarColour(const Together& together) {
  // Held as a string_view so that the comparisons below look at the characters and not at the
  // pointers.
  const std::string_view state = BarState(together);
  if (state == "stale") return "#cc6666";
  if (state == "unseen") return "#f0c674";
  return nullptr;
}

// A name on a line of its own: a control character (a tab, a line break) would break the line's
// shape and a broken sequence may be one to a terminal, so each shows as ?.
std::string OnOneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const Character c = CharacterAt(text);
    // A broken sequence has length 0, yet one byte must still be consumed or the loop would not
    // end.
    const size_t length = std::max<size_t>(c.length, 1);
    if (c.length == 0 || IsTerminalControl(c.value)) {
      out += '?';
    } else {
      out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string JsonNumber(int64_t value) {
  return value < 0 ? "null" : std::to_string(value);
}

std::string TooltipLine(const Figures& f) {
  std::string line = (f.account.empty() ? "" : f.account + ": ") + f.mailbox + ": " +
                     (f.unseen < 0 ? "?" : std::to_string(f.unseen)) + " unseen of " +
                     (f.messages < 0 ? "?" : std::to_string(f.messages));
  // Nothing is escaped here: WaybarLine passes the joined tooltip through PangoText and
  // JsonString.
  if (f.stale) line += " (out of date: " + f.error + ")";
  for (const NewestMessage& m : f.newest) {
    line += '\n';
    line += m.from;
    // The dash stands only between two parts that are both there; a lone sender or subject is
    // shown without it.
    if (!m.from.empty() && !m.subject.empty()) line += " \u2014 ";
    line += m.subject;
  }
  return line;
}

}  // namespace

bool IsTerminalControl(char32_t c) {
  // Tab and LF count as controls too, so a caller that wants to keep line breaks must split the
  // text first, as ForStandardError does.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Character c = CharacterAt(text);
    // Only one byte is dropped, so that a good character right after a broken start is kept. The
    // cut-off pair E2 82 therefore gives two replacement characters.
    if (c.length == 0) {
      out += Replacement;
      text.remove_prefix(1);
      continue;
    }
    if (c.length == 1) {
      AppendEscapedAscii(out, text[0]);
    } else if (IsTerminalControl(c.value)) {
      AppendUnicodeEscape(out, c.value);
    } else {
      out += text.substr(0, c.length);
    }
    text.remove_prefix(c.length);
  }
  return out + "\"";
}

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Character c = CharacterAt(text);
    if (c.length == 0) {
      const auto byte = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += Hex[byte >> 4];
      out += Hex[byte & 0xF];
      text.remove_prefix(1);
      continue;
    }
    if (IsTerminalControl(c.value)) {
      AppendUnicodeEscape(out, c.value);
    } else {
      out += text.substr(0, c.length);
    }
    text.remove_prefix(c.length);
  }
  return out;
}

std::string ForStandardError(std::string_view message) {
  std::string text;
  while (!message.empty()) {
    const size_t end = message.find_first_of("\r\n");
    text += TerminalText(message.substr(0, end));
    if (end == std::string_view::npos) break;
    text += '\n';
    // CR LF is consumed as one break; taken separately it would add an empty line.
    const bool crlf = message[end] == '\r' && end + 1 < message.size() && message[end + 1] == '\n';
    message.remove_prefix(end + (crlf ? 2 : 1));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The trailing breaks are gone by now, so "a\r\nb\n\n" becomes "a\nb\n", and an empty message
  // becomes a single LF.
  return text + '\n';
}

std::string PangoText(std::string_view text) {
  std::string out;
  // Going byte by byte is enough, as these three ASCII characters never occur inside a longer
  // UTF-8 sequence.
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

Together Sum(const std::vector<Figures>& figures) {
  Together together;
  for (const Figures& f : figures) {
    // Once one figure is unknown the sum stays at -1: 3, -1, 4 runs through 3, -1, -1. Adding
    // without the test would count the -1 as a number.
    together.messages =
        f.messages < 0 || together.messages < 0 ? -1 : together.messages + f.messages;
    together.unseen = f.unseen < 0 || together.unseen < 0 ? -1 : together.unseen + f.unseen;
    together.anyUnseen = together.anyUnseen || f.unseen > 0;
    together.stale = together.stale || f.stale;
  }
  return together;
}

const char* BarState(const Together& together) {
  // Stale comes before unseen, so old figures are never presented as current.
  return together.stale ? "stale" : together.anyUnseen ? "unseen" : "read";
}

std::string ShownText(const Together& together, Show show, bool hideZero, bool markStale) {
  const int64_t shown = show == Show::Total ? together.messages : together.unseen;
  // An unknown figure is -1 and not 0, so it still shows as ?, and a stale 0 stays visible too.
  if (hideZero && shown == 0 && !together.stale) return {};
  const bool mark = markStale && together.stale;
  switch (show) {
    case Show::Unseen:
      return Figure(together.unseen, mark);
    case Show::Total:
      return Figure(together.messages, mark);
    case Show::Both:
      break;
  }
  // The pair takes one mark at its end (3/12?), and none when both are unknown, where ?/? already
  // says so.
  std::string text = Figure(together.unseen, false) + '/' + Figure(together.messages, false);
  if (mark && (together.unseen >= 0 || together.messages >= 0)) text += '?';
  return text;
}

std::string CountLine(const Figures& figures) {
  return Figure(figures.messages, figures.stale);
}

std::string TableLine(const Figures& figures) {
  // Without an account the column is left out, not left empty. OnOneLine replaces tabs within
  // names, which keeps the columns countable.
  const std::string account = figures.account.empty() ? "" : OnOneLine(figures.account) + '\t';
  return account + OnOneLine(figures.mailbox) + '\t' + Figure(figures.messages, figures.stale) +
         '\t' + Figure(figures.unseen, figures.stale);
}

std::string JsonLine(const Figures& figures) {
  std::string line =
      figures.account.empty() ? "{" : "{\"account\": " + JsonString(figures.account) + ", ";
  line += "\"mailbox\": " + JsonString(figures.mailbox) +
          ", \"messages\": " + JsonNumber(figures.messages) +
          ", \"unseen\": " + JsonNumber(figures.unseen) +
          ", \"stale\": " + (figures.stale ? "true" : "false");
  if (figures.stale) line += ", \"error\": " + JsonString(figures.error);
  return line + "}";
}

std::string WaybarLine(const std::vector<Figures>& figures, Show show, bool hideZero) {
  std::string tooltip;
  for (const Figures& f : figures) {
    if (!tooltip.empty()) tooltip += '\n';
    tooltip += TooltipLine(f);
  }
  // The class and alt say that the figures are stale; the text stays the figure alone.
  const Together together = Sum(figures);
  const std::string state = BarState(together);
  // The order matters: the markup entities go in first and the JSON escaping wraps the result, so
  // the reader of the JSON gets valid markup back. The line breaks of the tooltip become \n, which
  // keeps the object on one line.
  return "{\"text\": " + JsonString(ShownText(together, show, hideZero, false)) +
         ", \"tooltip\": " + JsonString(PangoText(tooltip)) + ", \"class\": \"" + state +
         "\", \"alt\": \"" + state + "\"}";
}

std::string I3blocksLine(const std::vector<Figures>& figures, Show show, bool hideZero) {
  const Together together = Sum(figures);
  std::string line = "{\"full_text\": " + JsonString(ShownText(together, show, hideZero, true));
  if (const char* colour = BarColour(together)) {
    line += ", \"color\": \"" + std::string(colour) + '"';
  }
  return line + "}";
}

std::string PolybarLine(const std::vector<Figures>& figures, Show show, bool hideZero) {
  const Together together = Sum(figures);
  const std::string text = ShownText(together, show, hideZero, true);
  const char* colour = BarColour(together);
  // An empty text goes out without colour tags, so a hidden count leaves the line truly empty.
  // Otherwise the result looks like %{F#f0c674}3%{F-}.
  if (colour == nullptr || text.empty()) return text;
  return "%{F" + std::string(colour) + '}' + text + "%{F-}";
}

std::string OneLine(const Options& options, const std::vector<Figures>& figures) {
  switch (options.format) {
    case Format::Waybar:
      return WaybarLine(figures, options.show, options.hideZero);
    case Format::I3blocks:
      return I3blocksLine(figures, options.show, options.hideZero);
    case Format::Polybar:
      return PolybarLine(figures, options.show, options.hideZero);
    case Format::Text:
    case Format::Json:
      break;
  }
  // Sum of no mailboxes would give 0, which would read as a real count.
  if (figures.empty()) return {};
  return ShownText(Sum(figures), options.show, options.hideZero, true);
}

void KeepStandardErrorOffTheBar(const Options& options) {
  if (options.format != Format::Polybar) return;
  struct stat out {};
  struct stat err {};
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return;
  // The same device and inode mean the same pipe. The FIFO test leaves standard error alone when
  // both streams share a terminal or a file.
  if (!S_ISFIFO(out.st_mode) || out.st_dev != err.st_dev || out.st_ino != err.st_ino) return;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  // The duplicate does not inherit O_CLOEXEC, so commands started later write to /dev/null as
  // well. Descriptor 2 was open for fstat, so null is another number and closing it leaves
  // standard error in place.
  dup2(null, STDERR_FILENO);
  close(null);
}

std::vector<std::string> FiguresWriter::Lines(const std::vector<Figures>& figures) {
  std::vector<std::string> lines;
  if (OneLineForAll(options_)) {
    std::string whole = OneLine(options_, figures);
    // The test for an empty last_ lets the first line out even when it is empty, as with hideZero
    // and nothing unseen; it would otherwise equal the initial lastWhole_.
    if (whole != lastWhole_ || last_.empty()) lines.push_back(whole);
    lastWhole_ = std::move(whole);
  } else {
    // A different number of mailboxes, as in the first report, shows them all, and also keeps
    // last_[i] below within range.
    const bool all = last_.size() != figures.size();
    for (size_t i = 0; i < figures.size(); ++i) {
      // Compared by position and over every field, so a change in error or newest repeats the line
      // even when the counts are the same.
      if (!all && figures[i] == last_[i]) continue;
      lines.push_back(options_.format == Format::Json ? JsonLine(figures[i])
                                                      : TableLine(figures[i]));
    }
  }
  last_ = figures;
  return lines;
}

void FiguresWriter::Write(const std::vector<Figures>& figures) {
  for (const std::string& line : Lines(figures)) {
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
  }
  // A pipe is normally fully buffered, so without the flush a bar would see the new count only
  // much later.
  std::fflush(out_);
}

}  // namespace inboxcount
