/// \file
/// What a client asks right behind DONE, in the same write, and the answers: the unseen count
/// of the selected mailbox and the status of other mailboxes, read after one round trip instead
/// of one each.
#pragma once

#include <cstdint>
#include <vector>

#include "IdIMAP4Updates.h"
#include "platform/rtl/IdString.h"
#include "platform/rtl/StringList.h"

namespace idimap {

/// The commands to send behind DONE, in this order: SEARCH UNSEEN (with ESEARCH: SEARCH RETURN
/// (COUNT) UNSEEN) when CountUnseen is set, then STATUS of each mailbox named. Empty: DONE alone.
struct TIdIMAP4Recount {
  /// Count the selected mailbox's messages without \\Seen.
  bool CountUnseen = false;
  /// The mailboxes to ask STATUS of, as the caller names them.
  std::vector<String> StatusOf;

  /// Whether anything is asked beside DONE.
  bool Empty() const { return !CountUnseen && StatusOf.empty(); }
};

/// The answer to one STATUS of a recount, as StatusMailbox gives it.
struct TIdIMAP4RecountStatus {
  /// The tagged answer was OK and held the STATUS line of the mailbox asked.
  bool Ok = false;
  /// What that line says (Mailbox as the caller named it).
  TIdIMAP4MailboxStatus Status;
  /// The tagged answer's status word (OK, NO, BAD).
  String Code;
  /// The tagged line's text and every data line of the answer that was not its STATUS line,
  /// as LastReply's ExtraLines would hold them after StatusMailbox.
  TStringList ServerLines;
};

/// The answers of a recount, each read with its own tagged answer, in the order sent.
struct TIdIMAP4RecountAnswers {
  /// Whether the commands were sent: IDLE began and the caller asked for something.
  bool Sent = false;
  /// The unseen count, as CountUnseen gives it: -1 when not asked, or when the server refused.
  int64_t Unseen = -1;
  /// One answer per mailbox of StatusOf, in its order.
  std::vector<TIdIMAP4RecountStatus> Status;
};

}  // namespace idimap
