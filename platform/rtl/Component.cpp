#include "Component.h"

#include <algorithm>

namespace idimap {

namespace {

void Unlink(std::vector<TComponent*>& list, TComponent* component) {
  list.erase(std::remove(list.begin(), list.end(), component), list.end());
}

}  // namespace

TComponent::~TComponent() {
  // Each linked component forgets this one before it is told, so no list keeps a dangling
  // pointer even when a Notification handler unlinks or links again.
  const std::vector<TComponent*> linked = std::move(notified_);
  notified_.clear();
  for (TComponent* other : linked) {
    Unlink(other->notified_, this);
    other->Notification(this, TOperation::opRemove);
  }
}

void TComponent::FreeNotification(TComponent* other) {
  if (other == nullptr || other == this) return;
  // The link goes both ways: whichever of the two is destroyed first tells the other and
  // removes itself from the other's list.
  if (std::find(notified_.begin(), notified_.end(), other) == notified_.end()) {
    notified_.push_back(other);
  }
  if (std::find(other->notified_.begin(), other->notified_.end(), this) == other->notified_.end()) {
    other->notified_.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (other == nullptr) return;
  Unlink(notified_, other);
  Unlink(other->notified_, this);
}

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace idimap
