/// \file
/// The component model: objects with an owner, a name and free notification.
#pragma once

#include <vector>

#include "IdString.h"

namespace idimap {

/// The root of the class tree: an object destroyed through a pointer to its base.
class TObject {
 public:
  virtual ~TObject() = default;
};

class TComponent;

/// What happened to a component that Notification reports.
enum class TOperation {
  opInsert,  ///< the component was added (not reported by TComponent itself)
  opRemove   ///< the component is being destroyed
};

/// An object with an owner, a name and a tag, which can ask to be told when another component
/// is destroyed. Components are not copied. The owner is only recorded: it does not destroy the
/// component.
class TComponent : public TObject {
 public:
  /// A component with the given owner (none by default).
  explicit TComponent(TComponent* owner = nullptr) : owner_(owner) {}
  /// Tells every component linked by FreeNotification (Notification with opRemove), after
  /// unlinking it, so that none keeps a pointer to this one.
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  /// The owner given to the constructor, or nullptr.
  TComponent* Owner() const { return owner_; }
  /// The component's name; free text, empty by default.
  String Name;
  /// A number free for the caller's use; 0 by default.
  int Tag = 0;

  /// Asks to be told (through Notification with opRemove) when other is destroyed. The link
  /// goes both ways: whichever of the two is destroyed first tells the other. Linking twice
  /// links once; nullptr and this component itself are ignored.
  void FreeNotification(TComponent* other);
  /// Undoes FreeNotification with other, both ways; nothing happens when they are not linked.
  void RemoveFreeNotification(TComponent* other);

 protected:
  /// Called when a linked component is destroyed (operation opRemove), from its destructor and
  /// after the link is gone: drop or compare the pointer, do not call through it. Does nothing
  /// here.
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  TComponent* owner_;
  std::vector<TComponent*> notified_;  // components to tell when this one goes away
};

}  // namespace idimap
