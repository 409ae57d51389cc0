// An ordered list of strings, optionally compared without regard to case.
#pragma once

#include <cstddef>
#include <vector>

#include "IdString.h"

namespace idimap {

class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<String> items) : items_(items) {}

  bool CaseSensitive = true;
  // Separator between a name and its value in "name=value" style entries.
  char16_t NameValueSeparator = u'=';

  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  const String& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  String& operator[](int i) { return items_[static_cast<size_t>(i)]; }
  const String& Last() const { return items_.back(); }

  int Add(String s);
  void Insert(int index, String s);
  void Delete(int index);
  void Clear() { items_.clear(); }
  void Assign(const TStringList& other) { items_ = other.items_; }
  void AddStrings(const TStringList& other);

  // First index of an entry equal to s (per CaseSensitive), or -1.
  int IndexOf(StringView s) const;
  bool Contains(StringView s) const { return IndexOf(s) >= 0; }

  // Every entry followed by CR LF.
  String Text() const;
  // Replaces the entries by the lines of text, split at CR LF, CR or LF.
  void SetText(StringView text);

  // Name/value access for "name<sep>value" entries; names compare without regard to case.
  int IndexOfName(StringView name) const;
  String Values(StringView name) const;
  String NameOf(int index) const;
  String ValueFromIndex(int index) const;

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::vector<String>& Items() { return items_; }
  const std::vector<String>& Items() const { return items_; }

 private:
  std::vector<String> items_;
};

}  // namespace idimap
