/// \file
/// Which messages are new to a watch, and who wrote them: per mailbox its UIDVALIDITY and the
/// highest UID seen, kept across sessions, so that no message is reported twice and none that
/// was there when the watch started; the newest unseen messages, for a tooltip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "Protocols/IdIMAP4.h"

namespace idimap {

/// One message as the watch reports it.
struct TIdNewMessage {
  /// Its UID in its mailbox.
  uint32_t UID = 0;
  /// The sender's display name, or the address (cleaned: see CleanShownText).
  String From;
  /// The subject (cleaned).
  String Subject;
};

/// What changed of one mailbox's messages.
struct TIdNewMailChange {
  /// The mailbox, as the caller named it.
  String Mailbox;
  /// The unseen messages that arrived, oldest first.
  std::vector<TIdNewMessage> Arrived;
  /// Messages reported or kept before that have been marked seen, or have gone.
  std::vector<uint32_t> Seen;
  /// The newest unseen messages the watch knows of, newest first, at most NewestUnseenKept.
  std::vector<TIdNewMessage> NewestUnseen;
  /// Whether anything is to be reported.
  bool Empty() const { return Arrived.empty() && Seen.empty() && !ListChanged; }
  /// Whether NewestUnseen differs from what was reported before.
  bool ListChanged = false;
};

/// Called with each change of one mailbox's messages (see TIdMailboxWatchSettings::NewMail).
using TIdNewMailReport = std::function<void(const TIdNewMailChange& AChange)>;

/// The newest unseen messages kept per mailbox.
inline constexpr size_t NewestUnseenKept = 5;
/// How many UIDs below UIDNEXT a fresh start reads for the newest unseen messages already there
/// (none of which is new).
inline constexpr uint32_t FreshStartUIDs = 50;

/// What is to be fetched of a mailbox: the UIDs from First to Last (0: to the highest).
struct TIdNewMailFetch {
  /// Whether anything is to be fetched.
  bool Due = false;
  /// The first UID to fetch.
  uint32_t First = 0;
  /// The last UID to fetch; 0 for the highest.
  uint32_t Last = 0;
  /// A fresh start: what the fetch gives is the mailbox as it was, nothing of it new.
  bool FreshStart = false;
};

/// What the watch knows of one mailbox's messages, across its sessions.
class TIdNewMailMarks {
 public:
  /// The fetch that UIDVALIDITY and UIDNEXT (from SELECT or STATUS; -1 when not given) call
  /// for. A first sight, or a UIDVALIDITY other than the one kept, starts afresh: the highest
  /// UID seen becomes UIDNEXT - 1, and the last FreshStartUIDs UIDs are read for the newest
  /// unseen messages. Otherwise the UIDs from the highest seen + 1 are due when UIDNEXT is past
  /// them. Without UIDNEXT nothing is known, and nothing is due; without UIDVALIDITY the one
  /// kept holds.
  TIdNewMailFetch Plan(int64_t uidValidity, int64_t uidNext);
  /// The fetch that new messages in the selected mailbox call for (EXISTS grew): the UIDs above
  /// the highest seen; nothing before a first Plan.
  TIdNewMailFetch PlanArrivals() const;
  /// Takes what a fetch planned here gave: on a fresh start the newest unseen messages; else
  /// each unseen message above the highest UID seen is an arrival (one already seen is not).
  TIdNewMailChange Take(const TIdNewMailFetch& fetch,
                        const std::vector<TIdIMAP4HeaderFields>& messages);
  /// The UIDs of the newest unseen messages kept, to be fetched again after a flag change.
  std::vector<uint32_t> Kept() const;
  /// Takes what a fetch of Kept gave: a kept message marked seen, or missing from it (gone),
  /// leaves the list.
  TIdNewMailChange Recheck(const std::vector<uint32_t>& asked,
                           const std::vector<TIdIMAP4HeaderFields>& messages);

 private:
  void KeepUnseen(const TIdNewMessage& message);

  bool known_ = false;
  int64_t uidValidity_ = -1;
  uint32_t highest_ = 0;
  /// The newest unseen messages, newest first.
  std::vector<TIdNewMessage> unseen_;
};

/// The new-mail side of one session: it follows the selected mailbox's updates and what STATUS
/// says of the other mailboxes it reads, and, between the session's commands, fetches what they
/// call for (BODY.PEEK, so nothing is marked seen) and reports it. Another mailbox's messages
/// are read after EXAMINE of it (read-only: not even \\Recent changes), after which the caller
/// selects its own mailbox again. The marks are the watch's, under its mutex, since a mailbox's
/// later session may run on another thread; report is called under that mutex too.
class TIdNewMailFollower {
 public:
  /// Follows the session of client, which has the mailbox selected (an index into names);
  /// names and marks are every mailbox's of the watch.
  TIdNewMailFollower(TIdIMAP4& client, size_t selected, const std::vector<String>& names,
                     std::vector<TIdNewMailMarks>& marks, std::mutex& mutex,
                     std::function<void(const TIdNewMailChange&)> report);
  /// After SELECT of the mailbox (an index into names), the figures read: the plan by the
  /// selection's UIDVALIDITY and UIDNEXT, fetched and reported.
  void Selected(size_t mailbox);
  /// An update of the selected mailbox: more messages, or \\Seen set or a message gone, make a
  /// fetch due.
  void Take(const TIdIMAP4Update& update);
  /// What STATUS said of another mailbox the session reads: its UIDs above the highest seen (or
  /// a first sight, or a new UIDVALIDITY), or fewer messages or unseen ones while some are kept,
  /// make a fetch of it due. An item STATUS did not give is taken as it was.
  void Status(size_t mailbox, const TIdIMAP4MailboxStatus& status);
  /// Whether a fetch is due.
  bool Due() const;
  /// Fetches what is due and reports it; call only between commands. Gives true when it
  /// examined another mailbox: the caller then selects its own again.
  bool Catch();

 private:
  /// What is due of one mailbox.
  struct TDue {
    TIdNewMailFetch FreshStart;
    bool Arrivals = false;
    bool Recheck = false;
    bool Any() const { return FreshStart.Due || Arrivals || Recheck; }
  };
  /// What STATUS said last of a mailbox.
  struct TLastStatus {
    int64_t Messages = -1;
    int64_t Unseen = -1;
  };

  void Plan(size_t mailbox, int64_t uidValidity, int64_t uidNext);
  void CatchUp(size_t mailbox);
  void Fetch(size_t mailbox, const TIdNewMailFetch& fetch);
  void Recheck(size_t mailbox);
  void Report(size_t mailbox, TIdNewMailChange change);

  TIdIMAP4& client_;
  const std::vector<String>& names_;
  std::vector<TIdNewMailMarks>& marks_;
  std::mutex& mutex_;
  std::function<void(const TIdNewMailChange&)> report_;
  size_t selected_ = 0;
  std::vector<TDue> due_;
  std::vector<TLastStatus> last_;
};

}  // namespace idimap
