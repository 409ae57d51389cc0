// The texts inbox-count shows: JSON strings and lines, Waybar's object with its Pango tooltip,
// the table line, and the terminal's and standard error's escaping. The first byte chooses the
// figures (bit 0: stale, bit 1: unseen not known); the mailbox's name runs up to the first LF,
// the error is the rest. Invariants: every JSON line is valid JSON and valid UTF-8 that reads back
// to the text it escaped; nothing bound for a terminal holds a control character, a broken UTF-8
// sequence or a mark that reorders what is shown; the tooltip has no markup of its own.
#include <stdexcept>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "Output.h"
#include "support/Json.h"

using namespace inboxcount;
using idtest::Json;

namespace {

// The code point at the start of text, strictly decoded; false for a broken UTF-8 sequence.
bool Decode(std::string_view& text, char32_t& c) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t length = byte(0) < 0x80 ? 1 : byte(0) >= 0xF0 ? 4 : byte(0) >= 0xE0 ? 3 : 2;
  if (byte(0) >= 0x80 && (byte(0) < 0xC2 || byte(0) > 0xF4)) return false;
  if (text.size() < length) return false;
  c = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return false;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  text.remove_prefix(length);
  return true;
}

// What a terminal acts on or shows out of order, listed here on its own.
bool ActsOnTerminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Valid UTF-8 without any such character but those allowed (LF on standard error, a tab between
// the columns of a table line).
bool SafeForTerminal(std::string_view text, std::u32string_view allowed = {}) {
  while (!text.empty()) {
    char32_t c = 0;
    if (!Decode(text, c)) return false;
    if (ActsOnTerminal(c) && allowed.find(c) == std::u32string_view::npos) return false;
  }
  return true;
}

// Pango text: no < or > of its own, and every & one of the three entities PangoText writes.
bool PlainPango(std::string_view text) {
  if (text.find_first_of("<>") != std::string_view::npos) return false;
  for (size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    const std::string_view rest = text.substr(at);
    if (rest.rfind("&amp;", 0) != 0 && rest.rfind("&lt;", 0) != 0 && rest.rfind("&gt;", 0) != 0) {
      return false;
    }
  }
  return true;
}

Json ParsedJson(const std::string& line) {
  try {
    return Json::Parse(line);
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "not JSON (%s): %s\n", error.what(), line.c_str());
    FUZZ_CHECK(false);
  }
  return Json::Parse("null");
}

void CheckJsonString(std::string_view text) {
  const std::string literal = JsonString(text);
  FUZZ_CHECK(SafeForTerminal(literal));
  const std::string readBack = ParsedJson(literal).AsString();
  // What reads back is the text with U+FFFD for each broken sequence: escaped again, the same.
  FUZZ_CHECK(JsonString(readBack) == literal);
  if (SafeForTerminal(text, U"\n")) FUZZ_CHECK(readBack == text);
}

void CheckTerminal(std::string_view text) {
  const std::string shown = TerminalText(text);
  FUZZ_CHECK(SafeForTerminal(shown));
  FUZZ_CHECK(shown.size() >= text.size());
  const std::string err = ForStandardError(text);
  FUZZ_CHECK(SafeForTerminal(err, U"\n"));
  FUZZ_CHECK(!err.empty() && err.back() == '\n');
  FUZZ_CHECK(err.size() == 1 || err[err.size() - 2] != '\n');
}

void CheckLines(const Figures& figures) {
  const std::string table = TableLine(figures);
  FUZZ_CHECK(SafeForTerminal(table, U"\t"));
  FUZZ_CHECK(std::count(table.begin(), table.end(), '\t') == 2);
  FUZZ_CHECK(SafeForTerminal(CountLine(figures)));

  const std::string json = JsonLine(figures);
  FUZZ_CHECK(SafeForTerminal(json));
  const Json value = ParsedJson(json);
  FUZZ_CHECK(JsonString(value["mailbox"].AsString()) == JsonString(figures.mailbox));
  FUZZ_CHECK(value.Has("error") == figures.stale);

  const std::string waybar = WaybarLine({figures, figures});
  FUZZ_CHECK(SafeForTerminal(waybar));
  const Json object = ParsedJson(waybar);
  FUZZ_CHECK(PlainPango(object["tooltip"].AsString()));
  FUZZ_CHECK(SafeForTerminal(object["text"].AsString()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::Bytes(data, size);
  const unsigned char choice = static_cast<unsigned char>(bytes[0]);
  const std::string_view text = bytes.substr(1);
  const size_t lf = text.find('\n');
  Figures figures;
  figures.mailbox = std::string(text.substr(0, lf));
  figures.error = lf == std::string_view::npos ? "" : std::string(text.substr(lf + 1));
  figures.messages = choice >> 2;
  figures.unseen = (choice & 2) != 0 ? -1 : choice >> 3;
  figures.stale = (choice & 1) != 0;

  CheckJsonString(text);
  CheckTerminal(text);
  FUZZ_CHECK(PlainPango(PangoText(text)));
  CheckLines(figures);
  return 0;
}
