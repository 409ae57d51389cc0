/*
 * Holds the entries in one vector and serves them as a plain list, as lines of text and as
 * name/value pairs. Names and values are not stored apart: each lookup searches the entry again
 * for NameValueSeparator, so changing that field changes how existing entries read. Searches run
 * from the front, so the first of several matches wins.
 */
#include "StringList.h"

namespace idimap {

int TStringList::Add(String s) {
  items_.push_back(std::move(s));
  return Count() - 1;
}

void TStringList::Insert(int index, String s) {
  items_.insert(items_.begin() + index, std::move(s));
}

void TStringList::Delete(int index) {
  items_.erase(items_.begin() + index);
}

void TStringList::AddStrings(const TStringList& other) {
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

int TStringList::IndexOf(StringView s) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (CaseSensitive ? items_[i] == s : SameText(items_[i], s)) return static_cast<int>(i);
  }
  return -1;
}

String TStringList::Text() const {
  String result;
  for (const auto& item : items_) {
    result += item;
    result += u"\r\n";
  }
  return result;
}

void TStringList::SetText(StringView text) {
  items_.clear();
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if (c != u'\r' && c != u'\n') {
      ++i;
      continue;
    }
    items_.emplace_back(text.substr(start, i - start));
    // CR LF is stepped over as one break, or it would add an empty entry: "a\r\n\nb" gives "a", ""
    // and "b".
    i += (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ? 2 : 1;
    start = i;
  }
  // A last line without a line break still counts; a final line break adds no empty entry.
  if (start < text.size()) items_.emplace_back(text.substr(start));
}

int TStringList::IndexOfName(StringView name) const {
  for (int i = 0; i < Count(); ++i) {
    const String& item = items_[static_cast<size_t>(i)];
    const size_t sep = item.find(NameValueSeparator);
    // An entry without a separator never matches, even when its whole text equals name.
    if (sep != String::npos && SameText(StringView(item).substr(0, sep), name)) return i;
  }
  return -1;
}

String TStringList::Values(StringView name) const {
  const int index = IndexOfName(name);
  // An empty result can also mean an entry such as "name="; IndexOfName tells the two apart.
  return index < 0 ? String() : ValueFromIndex(index);
}

String TStringList::NameOf(int index) const {
  const String& item = items_[static_cast<size_t>(index)];
  const size_t sep = item.find(NameValueSeparator);
  return sep == String::npos ? String() : item.substr(0, sep);
}

String TStringList::ValueFromIndex(int index) const {
  const String& item = items_[static_cast<size_t>(index)];
  const size_t sep = item.find(NameValueSeparator);
  // Later separators stay in the value: "a=b=c" has sep 1 and gives "b=c".
  return sep == String::npos ? String() : item.substr(sep + 1);
}

}  // namespace idimap
