/// \file
/// Addresses and dates of header fields: "Name <user@host>" lists (RFC 5322, with groups,
/// comments and quoted names) and RFC 5322 dates.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "../rtl/IdString.h"

namespace idimap {

/// One mailbox of an address field: a display name and an address.
struct TIdEmailAddressItem {
  String Name;     ///< the display name, encoded words decoded; may be empty
  String Address;  ///< "user@host"
  /// "Name <user@host>" (the name quoted when it needs it), or the bare address without a name.
  String Text() const;
};

/// The mailboxes of an address field (To, Cc, Reply-To, ...), in their order.
class TIdEmailAddressList {
 public:
  /// The number of mailboxes.
  int Count() const { return static_cast<int>(items_.size()); }
  /// Whether the list holds no mailbox.
  bool Empty() const { return items_.empty(); }
  /// The mailbox at index i (from 0; not checked).
  const TIdEmailAddressItem& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  /// Appends an empty mailbox and gives it; the reference holds until the next Add or Clear.
  TIdEmailAddressItem& Add() { return items_.emplace_back(); }
  /// Removes every mailbox.
  void Clear() { items_.clear(); }
  /// The addresses alone, joined with ", ".
  String EMailAddresses() const;
  /// Every item's Text, joined with ", ".
  String Text() const;
  /// Appends the mailboxes of a header value ("a@b, \"C, D\" <c@d>, team: e@f;"). Group names
  /// are dropped and their members kept; entries without an address are skipped.
  void AddAddresses(StringView value);

  /// The first mailbox, for range-for.
  auto begin() const { return items_.begin(); }
  /// Past the last mailbox.
  auto end() const { return items_.end(); }

 private:
  std::vector<TIdEmailAddressItem> items_;
};

/// A date such as "Tue, 1 Jul 2003 10:52:37 +0200" as a UTC time; the day name is optional,
/// the seconds too, two-digit years are 19xx/20xx, and obsolete zones (GMT, EST, ...) are known.
/// Nothing when the text is not such a date.
std::optional<std::chrono::sys_seconds> ParseMailDate(StringView text);

}  // namespace idimap
