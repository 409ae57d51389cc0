// The selected mailbox's unseen count carried across pushed lines: what EXISTS, EXPUNGE and
// FETCH FLAGS settle, and when a SEARCH must count again.
#include "IdSelectedTally.h"

namespace idimap {

namespace {

/// The most messages whose state is followed one by one between two counts. A burst beyond it
/// (a large delivery, a whole mailbox marked read) is counted again, which costs no more than
/// before, and keeps the memory of a hostile server's lines bounded.
constexpr size_t MaxFollowed = 256;

}  // namespace

void TIdSelectedTally::Counted(int64_t messages, int64_t unseen) {
  states_.clear();
  knownUnseen_ = 0;
  newUnflagged_ = 0;
  messages_ = messages;
  known_ = unseen >= 0 && unseen <= messages;
  unseen_ = known_ ? unseen : 0;
  dirty_ = false;
}

void TIdSelectedTally::Unsettle() {
  Lost();
}

void TIdSelectedTally::Lost() {
  known_ = false;
  dirty_ = true;
  states_.clear();
  knownUnseen_ = 0;
  newUnflagged_ = 0;
}

void TIdSelectedTally::Take(const TIdIMAP4Update& update) {
  const bool change = update.Kind == ukExists || update.Kind == ukExpunge ||
                      (update.Kind == ukFetch && update.HasFlags);
  if (!change) return;
  if (!known_) {
    dirty_ = true;
    return;
  }
  switch (update.Kind) {
    case ukExists:
      Exists(update.Number);
      break;
    case ukExpunge:
      Expunge(update.Number);
      break;
    default:
      Flags(update.Number, HasFlag(update.Flags, flSeen));
      break;
  }
}

void TIdSelectedTally::Exists(int64_t count) {
  // Only EXPUNGE takes messages away; a count that goes down is out of step with the lines.
  if (count < messages_ ||
      static_cast<uint64_t>(count - messages_) + states_.size() > MaxFollowed) {
    Lost();
    return;
  }
  for (int64_t number = messages_ + 1; number <= count; ++number) {
    states_[number] = msNew;
    ++newUnflagged_;
  }
  messages_ = count;
}

void TIdSelectedTally::Expunge(int64_t number) {
  if (number < 1 || number > messages_) {
    Lost();
    return;
  }
  const auto at = states_.find(number);
  if (at != states_.end()) {
    if (at->second == msNew) --newUnflagged_;
    if (at->second == msUnseen) {
      --knownUnseen_;
      --unseen_;
    }
    states_.erase(at);
  } else {
    TState state = msNew;
    if (!RestState(state)) {
      Lost();
      return;
    }
    if (state == msUnseen) --unseen_;
  }
  // Every later message's number goes down by one.
  std::map<int64_t, TState> moved;
  for (auto it = states_.begin(); it != states_.end(); ++it) {
    moved.emplace_hint(moved.end(), it->first > number ? it->first - 1 : it->first, it->second);
  }
  states_ = std::move(moved);
  --messages_;
}

void TIdSelectedTally::Flags(int64_t number, bool seen) {
  if (number < 1 || number > messages_ ||
      (states_.size() >= MaxFollowed && states_.count(number) == 0)) {
    Lost();
    return;
  }
  Learn(number, seen ? msSeen : msUnseen);
}

bool TIdSelectedTally::RestState(TState& state) const {
  const int64_t rest = messages_ - static_cast<int64_t>(states_.size());
  const int64_t restUnseen = unseen_ - knownUnseen_;
  if (restUnseen == 0) {
    state = msSeen;
    return true;
  }
  if (restUnseen == rest) {
    state = msUnseen;
    return true;
  }
  return false;
}

void TIdSelectedTally::Learn(int64_t number, TState state) {
  const auto at = states_.find(number);
  TState old = msNew;
  if (at != states_.end()) {
    old = at->second;
  } else if (!RestState(old)) {
    Lost();
    return;
  }
  // The old share leaves the count: a new message had none, one of the rest leaves the rest.
  if (old == msNew) --newUnflagged_;
  if (old == msUnseen) --unseen_;
  if (at != states_.end() && old == msUnseen) --knownUnseen_;
  states_[number] = state;
  if (state == msUnseen) {
    ++unseen_;
    ++knownUnseen_;
  }
}

}  // namespace idimap
