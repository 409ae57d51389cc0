/// \file
/// Addresses and dates of header fields: "Name <user@host>" lists (RFC 5322, with groups,
/// comments and quoted names) and RFC 5322 dates.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "../rtl/IdString.h"

namespace idimap {

struct TIdEmailAddressItem {
  String Name;     ///< the display name, encoded words decoded; may be empty
  String Address;  ///< "user@host"
  /// "Name <user@host>" (the name quoted when it needs it), or the bare address without a name.
  String Text() const;
};

class TIdEmailAddressList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  const TIdEmailAddressItem& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  TIdEmailAddressItem& Add() { return items_.emplace_back(); }
  void Clear() { items_.clear(); }
  /// The addresses alone, joined with ", ".
  String EMailAddresses() const;
  /// Every item's Text, joined with ", ".
  String Text() const;
  /// Appends the mailboxes of a header value ("a@b, \"C, D\" <c@d>, team: e@f;"). Group names
  /// are dropped and their members kept; entries without an address are skipped.
  void AddAddresses(StringView value);

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<TIdEmailAddressItem> items_;
};

/// A date such as "Tue, 1 Jul 2003 10:52:37 +0200" as a UTC time; the day name is optional,
/// the seconds too, two-digit years are 19xx/20xx, and obsolete zones (GMT, EST, ...) are known.
/// Nothing when the text is not such a date.
std::optional<std::chrono::sys_seconds> ParseMailDate(StringView text);

}  // namespace idimap
