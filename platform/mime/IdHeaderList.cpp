#include "IdHeaderList.h"

#include <map>
#include <vector>

#include "IdCharsets.h"
#include "IdCoders.h"

namespace idimap {

// --- TIdHeaderList ----------------------------------------------------------------------------

bool TIdHeaderList::Split(StringView line, size_t& nameEnd, size_t& valueStart) const {
  String sep = Trim(NameValueSeparator);
  if (sep.empty()) sep = NameValueSeparator;
  if (sep.empty()) return false;
  const size_t pos = line.find(sep);
  if (pos == StringView::npos) return false;
  nameEnd = pos;
  while (nameEnd > 0 && (line[nameEnd - 1] == u' ' || line[nameEnd - 1] == u'\t')) --nameEnd;
  valueStart = pos + sep.size();
  while (valueStart < line.size() && (line[valueStart] == u' ' || line[valueStart] == u'\t')) {
    ++valueStart;
  }
  return true;
}

int TIdHeaderList::IndexOfName(StringView name) const {
  for (int i = 0; i < Count(); ++i) {
    size_t nameEnd = 0;
    size_t valueStart = 0;
    if (Split(lines_[i], nameEnd, valueStart) &&
        SameText(StringView(lines_[i]).substr(0, nameEnd), name)) {
      return i;
    }
  }
  return -1;
}

String TIdHeaderList::Names(int index) const {
  size_t nameEnd = 0;
  size_t valueStart = 0;
  return Split(lines_[index], nameEnd, valueStart) ? lines_[index].substr(0, nameEnd) : String();
}

String TIdHeaderList::ValueFromIndex(int index) const {
  size_t nameEnd = 0;
  size_t valueStart = 0;
  return Split(lines_[index], nameEnd, valueStart) ? lines_[index].substr(valueStart) : String();
}

String TIdHeaderList::Values(StringView name) const {
  const int index = IndexOfName(name);
  return index < 0 ? String() : ValueFromIndex(index);
}

void TIdHeaderList::SetValue(StringView name, StringView value) {
  if (value.empty()) {
    for (int i = IndexOfName(name); i >= 0; i = IndexOfName(name)) Delete(i);
    return;
  }
  String line = String(name) + NameValueSeparator + String(value);
  const int index = IndexOfName(name);
  if (index >= 0) {
    lines_[index] = std::move(line);
  } else {
    lines_.Add(std::move(line));
  }
}

void TIdHeaderList::AddUnfolded(const TStringList& rawLines) {
  bool joinable = false;  // the last line added came from rawLines and may take continuations
  for (const String& line : rawLines) {
    if (!line.empty() && (line[0] == u' ' || line[0] == u'\t') && joinable) {
      lines_[Count() - 1] += line;
      continue;
    }
    if (Trim(line).empty()) continue;
    lines_.Add(line);
    joinable = true;
  }
}

// --- Parameters -----------------------------------------------------------------------------

namespace {

struct Param {
  String name;   // as written, with any "*N" / "*" suffix
  String value;  // unquoted
  bool quoted = false;
};

// Splits "main; a=1; b=\"x;y\"" into the main value and its parameters.
void ParseParams(StringView value, String& main, std::vector<Param>& params) {
  std::vector<String> segments;
  String current;
  bool inQuote = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    if (inQuote && c == u'\\' && i + 1 < value.size()) {
      current += c;
      current += value[++i];
      continue;
    }
    if (c == u'"') inQuote = !inQuote;
    if (c == u';' && !inQuote) {
      segments.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  segments.push_back(std::move(current));
  main = Trim(segments[0]);
  for (size_t s = 1; s < segments.size(); ++s) {
    const String segment = Trim(segments[s]);
    const size_t eq = segment.find(u'=');
    if (eq == String::npos) continue;
    Param p;
    p.name = Trim(StringView(segment).substr(0, eq));
    String raw = Trim(StringView(segment).substr(eq + 1));
    if (raw.size() >= 2 && raw.front() == u'"' && raw.back() == u'"') {
      p.quoted = true;
      for (size_t i = 1; i + 1 < raw.size(); ++i) {
        if (raw[i] == u'\\' && i + 2 < raw.size()) ++i;
        p.value += raw[i];
      }
    } else {
      p.value = raw;
    }
    if (!p.name.empty()) params.push_back(std::move(p));
  }
}

// Whether p is a form of the parameter name: "name", "name*", "name*N" or "name*N*". Gives the
// section number (-1 for none) and whether the section is percent-encoded.
bool IsFormOf(const Param& p, StringView name, int& section, bool& extended) {
  if (p.name.size() < name.size() || !SameText(StringView(p.name).substr(0, name.size()), name)) {
    return false;
  }
  StringView rest = StringView(p.name).substr(name.size());
  section = -1;
  extended = false;
  if (rest.empty()) return true;
  if (rest[0] != u'*') return false;
  rest.remove_prefix(1);
  if (rest.empty()) {
    extended = true;
    return true;
  }
  if (rest.back() == u'*') {
    extended = true;
    rest.remove_suffix(1);
  }
  int32_t n = 0;
  if (rest.empty() || !TryStrToInt(rest, n) || n < 0) return false;
  for (const char16_t c : rest) {
    if (c < u'0' || c > u'9') return false;
  }
  section = n;
  return true;
}

std::string PercentDecode(StringView text) {
  std::string out;
  auto hex = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += EightBitBytes(text.substr(i, 1));
    }
  }
  return out;
}

// The value of parameter name among params, as HeaderParam describes; found tells whether any
// form of it was there.
String ParamValue(const std::vector<Param>& params, StringView name, bool& found) {
  found = false;
  const Param* plain = nullptr;
  const Param* extendedWhole = nullptr;
  std::map<int, std::pair<const Param*, bool>> sections;
  for (const Param& p : params) {
    int section = -1;
    bool extended = false;
    if (!IsFormOf(p, name, section, extended)) continue;
    found = true;
    if (section >= 0) {
      sections.emplace(section, std::make_pair(&p, extended));
    } else if (extended) {
      if (!extendedWhole) extendedWhole = &p;
    } else if (!plain) {
      plain = &p;
    }
  }
  if (!found) return String();
  if (extendedWhole || !sections.empty()) {
    // RFC 2231: the first encoded section starts with charset'language'.
    String charset;
    std::string bytes;
    bool first = true;
    auto addEncoded = [&](StringView v) {
      if (first) {
        const size_t q1 = v.find(u'\'');
        const size_t q2 = q1 == StringView::npos ? q1 : v.find(u'\'', q1 + 1);
        if (q2 != StringView::npos) {
          charset = String(v.substr(0, q1));
          v = v.substr(q2 + 1);
        }
      }
      bytes += PercentDecode(v);
    };
    if (extendedWhole) {
      addEncoded(extendedWhole->value);
    } else {
      for (const auto& [n, entry] : sections) {
        if (entry.second) {
          addEncoded(entry.first->value);
        } else {
          bytes += EightBitBytes(entry.first->value);
        }
        first = false;
      }
    }
    return DecodeCharset(bytes, charset);
  }
  return DecodeHeaderWords(plain->value);
}

}  // namespace

String HeaderMainValue(StringView value) {
  String main;
  std::vector<Param> params;
  ParseParams(value, main, params);
  return main;
}

String HeaderParam(StringView value, StringView name) {
  String main;
  std::vector<Param> params;
  ParseParams(value, main, params);
  bool found = false;
  return ParamValue(params, name, found);
}

String RemoveHeaderParam(StringView value, StringView name, String& removed) {
  String main;
  std::vector<Param> params;
  ParseParams(value, main, params);
  bool found = false;
  removed = ParamValue(params, name, found);
  if (!found) return Trim(value);
  String result = main;
  for (const Param& p : params) {
    int section = -1;
    bool extended = false;
    if (IsFormOf(p, name, section, extended)) continue;
    result += u"; ";
    result += p.name;
    result += u'=';
    if (p.quoted) {
      result += u'"';
      for (const char16_t c : p.value) {
        if (c == u'"' || c == u'\\') result += u'\\';
        result += c;
      }
      result += u'"';
    } else {
      result += p.value;
    }
  }
  return result;
}

}  // namespace idimap
