// The component model: objects with an owner, a name and free notification.
#pragma once

#include <vector>

#include "IdString.h"

namespace idimap {

class TObject {
 public:
  virtual ~TObject() = default;
};

class TComponent;

enum class TOperation { opInsert, opRemove };

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner = nullptr) : owner_(owner) {}
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  String Name;
  int Tag = 0;

  // Asks to be told (through Notification with opRemove) when other is destroyed.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

 protected:
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  TComponent* owner_;
  std::vector<TComponent*> notified_;  // components to tell when this one goes away
};

}  // namespace idimap
