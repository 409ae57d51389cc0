/// \file
/// Header lines of a message or a part, "name<separator>value", and the parameters of
/// structured header values ("text/plain; charset=utf-8").
#pragma once

#include "../rtl/IdString.h"
#include "../rtl/StringList.h"

namespace idimap {

/// Header lines kept as text, looked up by name; the separator says how lines are written.
class TIdHeaderList {
 public:
  /// An empty list whose lines are written "name" + separator + "value".
  explicit TIdHeaderList(String separator = u": ") : NameValueSeparator(std::move(separator)) {}

  /// What stands between a header's name and its value when a value is set; names are found
  /// at the separator's first non-blank character, so "Subject:x" and "Subject: x" both have
  /// the name "Subject" with ": ".
  String NameValueSeparator;

  /// The number of lines.
  int Count() const { return lines_.Count(); }
  /// Whether the list holds no line.
  bool Empty() const { return lines_.Empty(); }
  /// The whole line at index i.
  const String& operator[](int i) const { return lines_[i]; }
  /// Appends a whole line as it is.
  int Add(String line) { return lines_.Add(std::move(line)); }
  /// Removes the line at index.
  void Delete(int index) { lines_.Delete(index); }
  /// Removes every line.
  void Clear() { lines_.Clear(); }
  /// The lines as they are kept.
  const TStringList& Lines() const { return lines_; }
  /// Every line followed by CR LF.
  String Text() const { return lines_.Text(); }

  /// Index of the first line with that name (compared without regard to case), or -1.
  int IndexOfName(StringView name) const;
  /// The name of line index; empty for a line without a separator.
  String Names(int index) const;
  /// The value of line index, without the blanks that follow the separator; empty for a line
  /// without a separator.
  String ValueFromIndex(int index) const;
  /// The value of the first line with that name; empty when there is none.
  String Values(StringView name) const;
  /// Replaces the value of the first line with that name, or appends a line; an empty value
  /// removes every line of that name.
  void SetValue(StringView name, StringView value);

  /// Appends raw header lines, joining each continuation line (one that begins with a blank)
  /// to the line before it.
  void AddUnfolded(const TStringList& rawLines);

 private:
  /// Where the name ends and where the value begins in a line; false without a separator.
  bool Split(StringView line, size_t& nameEnd, size_t& valueStart) const;

  TStringList lines_;
};

/// The value before its first ";" (outside quotes), trimmed: "text/plain" of
/// "text/plain; charset=utf-8".
String HeaderMainValue(StringView value);
/// The value of a parameter (name without regard to case), unquoted; the forms of RFC 2231
/// ("name*=utf-8''%E2%82%AC", "name*0=", "name*1*=") are joined and decoded, and encoded words
/// in a quoted value are decoded. Empty when the value has no such parameter.
String HeaderParam(StringView value, StringView name);
/// The value without the parameter (in any of its forms); the parameter's value, as
/// HeaderParam gives it, goes to removed.
String RemoveHeaderParam(StringView value, StringView name, String& removed);

}  // namespace idimap
