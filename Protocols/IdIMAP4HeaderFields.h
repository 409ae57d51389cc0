/// \file
/// The header fields of a message (From, Subject, Date) as the client fetches them by UID,
/// without marking the message seen.
#pragma once

#include <cstdint>

#include "IdMailBox.h"
#include "platform/rtl/IdString.h"

namespace idimap {

/// One message's answer to TIdIMAP4::FetchHeaderFields.
struct TIdIMAP4HeaderFields {
  /// The message's UID.
  uint32_t UID = 0;
  /// Its message number in the selected mailbox.
  int64_t Number = -1;
  /// The flags the answer gives (HasFlags tells whether it gave any).
  TIdMailFlagSet Flags = 0;
  /// Whether the answer carried FLAGS.
  bool HasFlags = false;
  /// The fields as the server sent them ("From: ...", "Subject: ...", "Date: ..." lines, still
  /// folded and encoded, as the server's bytes decoded to text): what the sender wrote, so
  /// hostile input. Empty when the server sent none, NIL, or more than the response keeps.
  String Header;
};

}  // namespace idimap
