/// \file
/// What the server says of mailboxes on its own: the status of a mailbox (STATUS, NOTIFY) and
/// the unsolicited updates of the selected one (EXISTS, EXPUNGE, RECENT, FETCH).
#pragma once

#include <cstdint>
#include <functional>

#include "IdMailBox.h"
#include "platform/rtl/IdString.h"

namespace idimap {

/// What STATUS (or a NOTIFY STATUS line) says of a mailbox; -1 for an item it did not give.
struct TIdIMAP4MailboxStatus {
  /// The mailbox's name, decoded from modified UTF-7.
  String Mailbox;
  /// Messages in the mailbox (MESSAGES).
  int64_t Messages = -1;
  /// Messages with \\Recent (RECENT).
  int64_t Recent = -1;
  /// The predicted next UID (UIDNEXT).
  int64_t UIDNext = -1;
  /// The UID validity value (UIDVALIDITY).
  int64_t UIDValidity = -1;
  /// Messages without \\Seen (UNSEEN).
  int64_t Unseen = -1;
};

/// What kind of untagged line an unsolicited update is.
enum TIdIMAP4UpdateKind : uint8_t {
  ukExists,   ///< "* n EXISTS": n messages in the selected mailbox
  ukExpunge,  ///< "* n EXPUNGE": message n is gone; later numbers go down by one
  ukRecent,   ///< "* n RECENT"
  ukFetch,    ///< "* n FETCH (...)": flags (or other data) of message n changed
  ukStatus,   ///< "* STATUS name (...)": a mailbox that is not selected (NOTIFY)
  ukBye,      ///< "* BYE ...": the server is leaving
  ukOther,    ///< any other untagged line
};

/// One untagged line the server sent on its own (inside any response, before a command, or
/// while idling), handed over after the selected mailbox's record took what it says.
struct TIdIMAP4Update {
  /// What kind of line it is.
  TIdIMAP4UpdateKind Kind = ukOther;
  /// The number of an EXISTS, EXPUNGE, RECENT or FETCH line; -1 otherwise.
  int64_t Number = -1;
  /// For ukFetch: the flags the line gives, and whether it gives any.
  TIdMailFlagSet Flags = 0;
  /// For ukFetch: whether the line carries FLAGS.
  bool HasFlags = false;
  /// For ukStatus: what the line says.
  TIdIMAP4MailboxStatus Status;
  /// The line as read, literals included.
  String Line;
};

/// Called with each unsolicited update, after the record took it.
using TIdIMAP4UpdateEvent = std::function<void(const TIdIMAP4Update& AUpdate)>;

}  // namespace idimap
