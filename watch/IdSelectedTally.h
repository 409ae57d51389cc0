/// \file
/// The unseen count of the selected mailbox, carried from one count across the lines the server
/// pushes, so that a command is sent only for what those lines leave unknown.
#pragma once

#include <cstdint>
#include <map>

#include "Protocols/IdIMAP4Updates.h"

namespace idimap {

/// The selected mailbox's unseen count between two counts (SEARCH UNSEEN). EXISTS, EXPUNGE and
/// FETCH FLAGS change it; where the lines settle how (the flags of every new message, the
/// state a message had before its flags changed or it was expunged), the count follows without
/// a command, otherwise a new count is due. A message's state is known when a FETCH gave its
/// flags since the count, or when the messages not known that way are all seen or all unseen
/// (an unseen count of 0, or of every message).
class TIdSelectedTally {
 public:
  /// A count just read for a mailbox of this many messages; unseen -1: the server gave none
  /// (no count is due until the next change).
  void Counted(int64_t messages, int64_t unseen);
  /// A change came that the count just read may not hold: a new count is due.
  void Unsettle();
  /// One update of the selected mailbox, after the client's record took it.
  void Take(const TIdIMAP4Update& update);
  /// Whether the lines since the last count leave the unseen count unknown: a SEARCH is due.
  bool NeedsCount() const { return dirty_ || (known_ && newUnflagged_ > 0); }
  /// Whether the unseen count follows from the last count and the lines since.
  bool Settled() const { return known_ && newUnflagged_ == 0; }
  /// The unseen count, while Settled.
  int64_t Unseen() const { return unseen_; }
  /// The messages of the mailbox as the lines since the count say.
  int64_t Messages() const { return messages_; }

 private:
  /// What is known of one message: its flags since the count, or only that it is new.
  enum TState : int8_t { msNew = -1, msSeen = 0, msUnseen = 1 };

  void Exists(int64_t count);
  void Expunge(int64_t number);
  void Flags(int64_t number, bool seen);
  /// The state of a message not in states_: seen or unseen when every such message is; false
  /// when they differ.
  bool RestState(TState& state) const;
  /// The state of message number set, its old share of the unseen count replaced.
  void Learn(int64_t number, TState state);
  /// Gives up: a count is due.
  void Lost();

  /// The last count and the lines since it give the unseen count (of the messages not new).
  bool known_ = false;
  /// A change since the last count that the lines did not settle.
  bool dirty_ = true;
  int64_t messages_ = 0;
  /// Unseen messages among those whose state is known, individually or as the rest.
  int64_t unseen_ = 0;
  /// Unseen messages in states_.
  int64_t knownUnseen_ = 0;
  /// New messages whose flags have not come yet.
  int64_t newUnflagged_ = 0;
  /// The messages whose state the lines gave, by message number.
  std::map<int64_t, TState> states_;
};

}  // namespace idimap
