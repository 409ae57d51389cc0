/// \file
/// An ordered list of strings, optionally compared without regard to case.
#pragma once

#include <cstddef>
#include <vector>

#include "IdString.h"

namespace idimap {

/// An ordered list of strings, optionally compared without regard to case. Indexes are not
/// checked: an index outside 0 to Count() - 1 is undefined behaviour, as in std::vector.
class TStringList {
 public:
  /// An empty list.
  TStringList() = default;
  /// A list of the given entries, in order.
  TStringList(std::initializer_list<String> items) : items_(items) {}

  /// Whether IndexOf and Contains compare exactly (the default) or without regard to case.
  bool CaseSensitive = true;
  /// Separator between a name and its value in "name=value" style entries.
  char16_t NameValueSeparator = u'=';

  /// The number of entries.
  int Count() const { return static_cast<int>(items_.size()); }
  /// Whether the list has no entry.
  bool Empty() const { return items_.empty(); }
  /// The entry at index i.
  const String& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  /// The entry at index i, to change in place.
  String& operator[](int i) { return items_[static_cast<size_t>(i)]; }
  /// The last entry; the list must not be empty.
  const String& Last() const { return items_.back(); }

  /// Appends s; gives its index.
  int Add(String s);
  /// Inserts s before the entry at index (at the end when index is Count()).
  void Insert(int index, String s);
  /// Removes the entry at index.
  void Delete(int index);
  /// Removes every entry.
  void Clear() { items_.clear(); }
  /// Replaces the entries by a copy of other's (CaseSensitive and the separator stay).
  void Assign(const TStringList& other) { items_ = other.items_; }
  /// Appends a copy of each of other's entries.
  void AddStrings(const TStringList& other);

  /// First index of an entry equal to s (per CaseSensitive), or -1.
  int IndexOf(StringView s) const;
  /// Whether an entry equals s (per CaseSensitive).
  bool Contains(StringView s) const { return IndexOf(s) >= 0; }

  /// Every entry followed by CR LF.
  String Text() const;
  /// Replaces the entries by the lines of text, split at CR LF, CR or LF. A last line without a
  /// line break counts; a final line break adds no empty entry.
  void SetText(StringView text);

  /// \name Name/value access
  /// For "name<sep>value" entries, sep being NameValueSeparator; names compare without regard
  /// to case, whatever CaseSensitive says.
  /// @{

  /// The index of the first entry with the given name, or -1.
  int IndexOfName(StringView name) const;
  /// The value of the first entry with the given name, or an empty text when there is none.
  String Values(StringView name) const;
  /// The name of the entry at index; empty when it has no separator.
  String NameOf(int index) const;
  /// The value of the entry at index (all after the first separator); empty when it has none.
  String ValueFromIndex(int index) const;
  /// @}

  /// The first entry, for range-for.
  auto begin() const { return items_.begin(); }
  /// Past the last entry, for range-for.
  auto end() const { return items_.end(); }
  /// The entries themselves.
  std::vector<String>& Items() { return items_; }
  /// The entries themselves, to read.
  const std::vector<String>& Items() const { return items_; }

 private:
  std::vector<String> items_;
};

}  // namespace idimap
