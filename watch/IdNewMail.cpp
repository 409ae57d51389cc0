// New messages of a watched mailbox: the UIDVALIDITY and highest UID kept across sessions, the
// fetch of the new ones' header fields, the newest unseen ones for a tooltip.
#include "IdNewMail.h"

#include <algorithm>

#include "platform/mime/IdMessageSummary.h"

namespace idimap {

namespace {

// An answer that came without flags counts as unseen, so Take reports such a message rather than
// losing it. Recheck tests HasFlags itself.
bool IsSeen(const TIdIMAP4HeaderFields& m) {
  return m.HasFlags && HasFlag(m.Flags, flSeen);
}

TIdNewMessage Summarized(const TIdIMAP4HeaderFields& m) {
  const TIdMessageSummary summary = SummarizeHeaderFields(m.Header);
  return {m.UID, summary.From, summary.Subject};
}

std::vector<uint32_t> UIDsOf(const std::vector<TIdNewMessage>& messages) {
  std::vector<uint32_t> uids;
  for (const TIdNewMessage& m : messages) uids.push_back(m.UID);
  return uids;
}

// The value of a number as SELECT's record keeps it (text), or -1.
int64_t RecordNumber(const String& text) {
  int64_t value = 0;
  // Ten digits hold every 32-bit value (up to 4294967295) and cannot overflow the int64_t. Empty,
  // longer or non-digit text gives -1, which Plan takes as unknown.
  if (text.empty() || text.size() > 10) return -1;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
  }
  return value;
}

}  // namespace

// --- TIdNewMailMarks --------------------------------------------------------------------------

TIdNewMailFetch TIdNewMailMarks::Plan(int64_t uidValidity, int64_t uidNext) {
  // NOTIFY's STATUS lines name only what changed.
  if (uidValidity < 0 && known_) uidValidity = uidValidity_;
  // Without a usable UIDNEXT the marks stay untouched. 0x100000000 itself is let through: minus
  // one it is 0xFFFFFFFF, the highest UID that fits.
  if (uidNext <= 0 || uidNext > 0x100000000) return {};
  const auto highest = static_cast<uint32_t>(uidNext - 1);
  if (!known_ || uidValidity != uidValidity_) {
    // A mailbox seen for the first time, or whose UIDs mean other messages now: what is there
    // is not new.
    known_ = true;
    uidValidity_ = uidValidity;
    // Set before anything is fetched, so that even if the fetch is refused, the messages already
    // there are never reported as arrivals.
    highest_ = highest;
    unseen_.clear();
    if (highest == 0) return {};
    // The window is the last FreshStartUIDs UIDs, both ends included; the comparison keeps the
    // unsigned subtraction from wrapping in a small mailbox.
    const uint32_t first = highest > FreshStartUIDs ? highest - FreshStartUIDs + 1 : 1;
    return {true, first, highest, true};
  }
  // highest_ is not moved here but in Take, once the messages are in hand. With highest_ 47, a
  // UIDNEXT of 51 gives 50, so the fetch starts at 48; a UIDNEXT of 48 asks for nothing.
  if (highest <= highest_) return {};
  return {true, highest_ + 1, 0, false};
}

// For an EXISTS, which carries no UID: asks for whatever lies above highest_. At the top UID,
// adding one would wrap to 0, so nothing is asked.
TIdNewMailFetch TIdNewMailMarks::PlanArrivals() const {
  if (!known_ || highest_ == 0xFFFFFFFFu) return {};
  return {true, highest_ + 1, 0, false};
}

// unseen_ is kept by descending UID without duplicates. Into 9, 7, 4 an 8 goes before the 7; a
// second 7 is dropped. Trimming the end therefore loses the oldest.
void TIdNewMailMarks::KeepUnseen(const TIdNewMessage& message) {
  const auto at = std::find_if(unseen_.begin(), unseen_.end(),
                               [&](const TIdNewMessage& m) { return m.UID <= message.UID; });
  if (at != unseen_.end() && at->UID == message.UID) return;
  unseen_.insert(at, message);
  if (unseen_.size() > NewestUnseenKept) unseen_.resize(NewestUnseenKept);
}

TIdNewMailChange TIdNewMailMarks::Take(const TIdNewMailFetch& fetch,
                                       const std::vector<TIdIMAP4HeaderFields>& messages) {
  TIdNewMailChange change;
  const std::vector<uint32_t> before = UIDsOf(unseen_);
  std::vector<const TIdIMAP4HeaderFields*> ordered;
  for (const TIdIMAP4HeaderFields& m : messages) ordered.push_back(&m);
  // Ascending order matters because highest_ rises inside the loop: were 12 handled before 11, 11
  // would be skipped as already known.
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->UID < b->UID; });
  for (const TIdIMAP4HeaderFields* m : ordered) {
    if (fetch.FreshStart) {
      // A fresh start only fills the unseen list and reports no arrival. A UID above highest_ came
      // in after the plan and is left to the arrivals fetch.
      if (m->UID <= highest_ && !IsSeen(*m)) KeepUnseen(Summarized(*m));
      continue;
    }
    // Only a UID above the highest seen is new: after a reconnect the fetch may well give
    // messages that were reported before.
    if (m->UID <= highest_) continue;
    // Raised for seen messages too, so they are not fetched again.
    highest_ = m->UID;
    if (IsSeen(*m)) continue;
    const TIdNewMessage arrived = Summarized(*m);
    change.Arrived.push_back(arrived);
    KeepUnseen(arrived);
  }
  change.NewestUnseen = unseen_;
  change.ListChanged = UIDsOf(unseen_) != before;
  return change;
}

std::vector<uint32_t> TIdNewMailMarks::Kept() const {
  return UIDsOf(unseen_);
}

// A kept message leaves the list when its answer has \Seen or when it has no answer, being gone
// from the mailbox. Asked for 9, 7 and 4, with 9 unseen, 7 seen and 4 missing, Seen becomes 7, 4.
TIdNewMailChange TIdNewMailMarks::Recheck(const std::vector<uint32_t>& asked,
                                          const std::vector<TIdIMAP4HeaderFields>& messages) {
  TIdNewMailChange change;
  for (uint32_t uid : asked) {
    const auto answer = std::find_if(messages.begin(), messages.end(),
                                     [&](const TIdIMAP4HeaderFields& m) { return m.UID == uid; });
    // An answer without flags says nothing of \Seen: the message stays.
    if (answer != messages.end() && (!answer->HasFlags || !IsSeen(*answer))) continue;
    const auto kept = std::find_if(unseen_.begin(), unseen_.end(),
                                   [&](const TIdNewMessage& m) { return m.UID == uid; });
    if (kept == unseen_.end()) continue;
    unseen_.erase(kept);
    change.Seen.push_back(uid);
  }
  change.NewestUnseen = unseen_;
  change.ListChanged = !change.Seen.empty();
  return change;
}

// --- TIdNewMailFollower -----------------------------------------------------------------------

TIdNewMailFollower::TIdNewMailFollower(TIdIMAP4& client, size_t selected,
                                       const std::vector<String>& names,
                                       std::vector<TIdNewMailMarks>& marks, std::mutex& mutex,
                                       std::function<void(const TIdNewMailChange&)> report)
    : client_(client),
      names_(names),
      marks_(marks),
      mutex_(mutex),
      report_(std::move(report)),
      selected_(selected),
      due_(names.size()),
      last_(names.size()) {}

void TIdNewMailFollower::Plan(size_t mailbox, int64_t uidValidity, int64_t uidNext) {
  TIdNewMailFetch fetch;
  {
    std::lock_guard lock(mutex_);
    fetch = marks_[mailbox].Plan(uidValidity, uidNext);
  }
  TDue& due = due_[mailbox];
  if (fetch.FreshStart) {
    // A fresh start has emptied the unseen list and reset highest_, so arrivals and rechecks noted
    // earlier no longer apply.
    due = TDue();
    due.FreshStart = fetch;
  } else if (fetch.Due) {
    due.Arrivals = true;
  }
}

void TIdNewMailFollower::Selected(size_t mailbox) {
  selected_ = mailbox;
  Plan(mailbox, RecordNumber(client_.Mailbox().UIDValidity),
       RecordNumber(client_.Mailbox().UIDNext));
  CatchUp(mailbox);
}

// Only notes what is due, for the selected mailbox; the fetching waits for Catch.
void TIdNewMailFollower::Take(const TIdIMAP4Update& update) {
  TDue& due = due_[selected_];
  switch (update.Kind) {
    case ukExists:
      due.Arrivals = true;
      break;
    case ukExpunge:
      // EXPUNGE gives a sequence number, not a UID, so all kept messages are asked about again.
      due.Recheck = true;
      break;
    case ukFetch:
      if (update.HasFlags && HasFlag(update.Flags, flSeen)) due.Recheck = true;
      break;
    default:
      break;
  }
}

void TIdNewMailFollower::Status(size_t mailbox, const TIdIMAP4MailboxStatus& status) {
  if (mailbox == selected_ || mailbox >= due_.size()) return;
  Plan(mailbox, status.UIDValidity, status.UIDNext);
  TLastStatus& last = last_[mailbox];
  // A count that fell means a kept message may have been read or removed, for example Unseen going
  // from 5 to 4. A count missing on either side (-1) proves nothing.
  const bool fewer =
      (status.Messages >= 0 && last.Messages >= 0 && status.Messages < last.Messages) ||
      (status.Unseen >= 0 && last.Unseen >= 0 && status.Unseen < last.Unseen);
  if (status.Messages >= 0) last.Messages = status.Messages;
  if (status.Unseen >= 0) last.Unseen = status.Unseen;
  if (fewer) due_[mailbox].Recheck = true;
}

bool TIdNewMailFollower::Due() const {
  return std::any_of(due_.begin(), due_.end(), [](const TDue& due) { return due.Any(); });
}

bool TIdNewMailFollower::Catch() {
  // The selected mailbox goes first, since each EXAMINE below takes the selection away from it.
  CatchUp(selected_);
  bool examined = false;
  for (size_t i = 0; i < due_.size(); ++i) {
    if (i == selected_ || !due_[i].Any()) continue;
    // Set even when EXAMINE is refused, because a failed one also leaves no mailbox selected; true
    // tells the caller to select its own again.
    examined = true;
    if (client_.ExamineMailbox(names_[i])) {
      CatchUp(i);
    } else {
      due_[i] = TDue();  // the next STATUS that calls for it tries again
    }
  }
  return examined;
}

void TIdNewMailFollower::CatchUp(size_t mailbox) {
  const TDue due = due_[mailbox];
  // Cleared before the fetches, so that anything noted while they run is kept for the next round.
  due_[mailbox] = TDue();
  if (due.FreshStart.Due) Fetch(mailbox, due.FreshStart);
  if (due.Arrivals) {
    TIdNewMailFetch fetch;
    {
      std::lock_guard lock(mutex_);
      fetch = marks_[mailbox].PlanArrivals();
    }
    if (fetch.Due) Fetch(mailbox, fetch);
  }
  // Last, so that it also covers messages the fetches above have just added.
  if (due.Recheck) Recheck(mailbox);
}

void TIdNewMailFollower::Fetch(size_t mailbox, const TIdNewMailFetch& fetch) {
  std::vector<TIdIMAP4HeaderFields> messages;
  // A refusal leaves the marks as they were: the next change asks again.
  if (!client_.FetchHeaderFields(fetch.First, fetch.Last, messages)) return;
  // The lock is taken only after the server has answered, so other sessions are not held up by the
  // network. It then covers the report as well.
  std::lock_guard lock(mutex_);
  Report(mailbox, marks_[mailbox].Take(fetch, messages));
}

void TIdNewMailFollower::Recheck(size_t mailbox) {
  std::vector<uint32_t> kept;
  {
    std::lock_guard lock(mutex_);
    kept = marks_[mailbox].Kept();
  }
  if (kept.empty()) return;
  std::vector<TIdIMAP4HeaderFields> messages;
  if (!client_.FetchHeaderFields(kept, messages)) return;
  std::lock_guard lock(mutex_);
  Report(mailbox, marks_[mailbox].Recheck(kept, messages));
}

// Called with mutex_ held. Take and Recheck do not know the mailbox's name, so it is filled in
// here.
void TIdNewMailFollower::Report(size_t mailbox, TIdNewMailChange change) {
  if (change.Empty() || !report_) return;
  change.Mailbox = names_[mailbox];
  report_(change);
}

}  // namespace idimap
