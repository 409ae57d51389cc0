// Test helper: response lines written as a list of strings, and the TStringList that the reply
// parser and the response-data parsers take.
#pragma once

#include <vector>

#include "platform/rtl/StringList.h"

using Lines = std::vector<idimap::String>;

// The lines as a TStringList, in order.
inline idimap::TStringList List(const Lines& lines) {
  idimap::TStringList list;
  for (const idimap::String& line : lines) {
    list.Add(line);
  }
  return list;
}
