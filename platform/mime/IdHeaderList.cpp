#include "IdHeaderList.h"

#include <map>
#include <vector>

#include "IdCharsets.h"
#include "IdCoders.h"
#include "IdHeaderTokens.h"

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

// The next ";"-separated segment of a value (";" inside a quoted string does not count), and
// where its first "=" outside quotes is; false after the last segment.
bool NextSegment(THeaderTokenizer& tokens, StringView value, StringView& segment, size_t& eq) {
  const size_t start = tokens.Position();
  if (start >= value.size()) return false;
  eq = StringView::npos;
  THeaderToken token;
  size_t end = value.size();
  while (tokens.Next(token)) {
    if (token.IsSpecial(u';')) {
      end = tokens.Position() - 1;
      break;
    }
    if (eq == StringView::npos && token.IsSpecial(u'=')) eq = tokens.Position() - 1 - start;
  }
  segment = value.substr(start, end - start);
  return true;
}

// The value of a parameter as written after its "=": a value between quotes gives its text
// unquoted, anything else stays as it is.
void ReadParamValue(StringView raw, Param& p) {
  String trimmed = Trim(raw);
  if (trimmed.size() >= 2 && trimmed.front() == u'"' && trimmed.back() == u'"') {
    p.quoted = true;
    AppendUnescaped(StringView(trimmed).substr(1, trimmed.size() - 2), p.value);
  } else {
    p.value = std::move(trimmed);
  }
}

// Splits "main; a=1; b=\"x;y\"" into the main value and its parameters.
void ParseParams(StringView value, String& main, std::vector<Param>& params) {
  THeaderTokenizer tokens(value, THeaderGrammar::Mime);
  StringView segment;
  size_t eq = 0;
  NextSegment(tokens, value, segment, eq);
  main = Trim(segment);
  while (NextSegment(tokens, value, segment, eq)) {
    if (eq == StringView::npos) continue;
    Param p;
    p.name = Trim(segment.substr(0, eq));
    ReadParamValue(segment.substr(eq + 1), p);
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

// The forms of one parameter among a value's parameters: the first plain one, the first
// extended one without a section, and the sections by number.
struct ParamForms {
  bool found = false;
  const Param* plain = nullptr;
  const Param* extendedWhole = nullptr;
  std::map<int, std::pair<const Param*, bool>> sections;  // the section and whether encoded

  ParamForms(const std::vector<Param>& params, StringView name) {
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
  }
};

// RFC 2231: the sections joined, the encoded ones percent-decoded; the first encoded section
// starts with charset'language'.
class ExtendedValue {
 public:
  void Add(StringView v, bool encoded) {
    if (!encoded) {
      bytes_ += EightBitBytes(v);
    } else {
      if (first_) v = TakeCharset(v);
      bytes_ += PercentDecode(v);
    }
    first_ = false;
  }
  String Decoded() const { return DecodeCharset(bytes_, charset_); }

 private:
  StringView TakeCharset(StringView v) {
    const size_t q1 = v.find(u'\'');
    const size_t q2 = q1 == StringView::npos ? q1 : v.find(u'\'', q1 + 1);
    if (q2 == StringView::npos) return v;
    charset_ = String(v.substr(0, q1));
    return v.substr(q2 + 1);
  }

  String charset_;
  std::string bytes_;
  bool first_ = true;
};

// The value of parameter name among params, as HeaderParam describes; found tells whether any
// form of it was there.
String ParamValue(const std::vector<Param>& params, StringView name, bool& found) {
  const ParamForms forms(params, name);
  found = forms.found;
  if (!found) return String();
  if (!forms.extendedWhole && forms.sections.empty()) return DecodeHeaderWords(forms.plain->value);
  ExtendedValue value;
  if (forms.extendedWhole) {
    value.Add(forms.extendedWhole->value, true);
  } else {
    for (const auto& [n, entry] : forms.sections) value.Add(entry.first->value, entry.second);
  }
  return value.Decoded();
}

// "; name=value" of p, quoted again when it was.
void AppendParam(const Param& p, String& out) {
  out.append(u"; ").append(p.name).append(1, u'=');
  if (!p.quoted) {
    out += p.value;
    return;
  }
  out += u'"';
  for (const char16_t c : p.value) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  out += u'"';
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
    AppendParam(p, result);
  }
  return result;
}

}  // namespace idimap
