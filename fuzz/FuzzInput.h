// Helpers shared by the fuzz targets: turning fuzzer bytes into the lines and texts the parsers
// take, and the check that turns a broken invariant into a crash the fuzzer reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/io/IdIOHandler.h"
#include "platform/rtl/StringList.h"

// Aborts with the broken invariant; libFuzzer keeps the input that caused it.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

namespace fuzz {

using namespace idimap;

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The lines of the input as the line reader delivers them: split at LF, a CR right before the
// LF dropped. Bytes map to code units 0 to 255, a superset of what the 7-bit reader gives.
inline TStringList Lines(std::string_view bytes) {
  TStringList lines;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) lf = bytes.size();
    std::string_view line = bytes.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.Add(DecodeBytes(line, TIdTextEncoding::EightBit));
    start = lf + 1;
  }
  return lines;
}

// Takes the first line off lines (empty when there is none).
inline String TakeFirst(TStringList& lines) {
  if (lines.Empty()) return {};
  String first = lines[0];
  lines.Delete(0);
  return first;
}

// The words of a text, split at every space; empty words dropped.
inline TStringList Words(StringView text) {
  TStringList words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t space = text.find(u' ', start);
    if (space == StringView::npos) space = text.size();
    if (space > start) words.Add(String(text.substr(start, space - start)));
    start = space + 1;
  }
  return words;
}

inline bool IsTrimmed(StringView text) {
  return text.empty() || (text.front() > 32 && text.back() > 32);
}

}  // namespace fuzz
