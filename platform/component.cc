/*
 * Keeps links between components symmetric: each is in the other's list, so whichever is destroyed
 * first erases itself from the survivor's list and then notifies it.
 */
#include "platform/component.h"

#include <algorithm>

namespace {

void RemoveFrom(std::vector<TQnBaseComponent*>& list, TQnBaseComponent* component) {
  list.erase(std::remove(list.begin(), list.end(), component), list.end());
}

}  // namespace

TQnBaseComponent::~TQnBaseComponent() {
  // Detach first, so that a component told here cannot call back into this list.
  std::vector<TQnBaseComponent*> notified;
  notified.swap(notified_);
  for (TQnBaseComponent* other : notified) {
    // The link goes before the call, so the survivor's override runs without this dying object in
    // its list.
    RemoveFrom(other->notified_, this);
    other->Notification(this, TOperation::opRemove);
  }
}

void TQnBaseComponent::FreeNotification(TQnBaseComponent* other) {
  if (other == nullptr || other == this) return;
  if (std::find(notified_.begin(), notified_.end(), other) == notified_.end()) {
    notified_.push_back(other);
    // Both lists gain their entry together, so one duplicate check suffices.
    other->notified_.push_back(this);
  }
}

void TQnBaseComponent::RemoveFreeNotification(TQnBaseComponent* other) {
  if (other == nullptr) return;
  RemoveFrom(notified_, other);
  RemoveFrom(other->notified_, this);
}

void TQnBaseComponent::Notification(TQnBaseComponent*, TOperation) {}
