#include "platform/rtl/Component.h"

#include <gtest/gtest.h>

#include <memory>

using namespace idimap;

namespace {

// Holds a reference to another component and drops it when told that one is destroyed.
class Holder : public TComponent {
 public:
  TComponent* Ref = nullptr;
  int Removals = 0;
  void Attach(TComponent* other) {
    Ref = other;
    FreeNotification(other);
  }

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    if (operation == TOperation::opRemove) {
      ++Removals;
      if (component == Ref) Ref = nullptr;
    }
  }
};

TEST(ComponentTest, DestroyingTheReferencedComponentClearsTheReference) {
  Holder client;
  auto transport = std::make_unique<Holder>();
  client.Attach(transport.get());
  client.Attach(transport.get());  // a second link to the same component adds nothing
  transport.reset();
  EXPECT_EQ(client.Ref, nullptr);
  EXPECT_EQ(client.Removals, 1);
}

TEST(ComponentTest, EitherSideMayGoFirst) {
  // The holder goes first: the other side must not keep a pointer to it (under a sanitizer a
  // stale pointer shows up as a use after free when the other side is destroyed).
  auto transport = std::make_unique<Holder>();
  {
    Holder client;
    client.Attach(transport.get());
  }
  EXPECT_EQ(transport->Removals, 1);  // the link goes both ways
  auto watcher = std::make_unique<Holder>();
  watcher->Attach(transport.get());
  transport.reset();
  EXPECT_EQ(watcher->Ref, nullptr);
  EXPECT_EQ(watcher->Removals, 1);
}

TEST(ComponentTest, RemovedLinkNotifiesNoMore) {
  Holder client;
  auto transport = std::make_unique<Holder>();
  client.Attach(transport.get());
  client.RemoveFreeNotification(transport.get());
  transport.reset();
  EXPECT_EQ(client.Removals, 0);
}

TEST(ComponentTest, OneComponentNotifiesMany) {
  auto transport = std::make_unique<Holder>();
  Holder a, b;
  a.Attach(transport.get());
  b.Attach(transport.get());
  transport.reset();
  EXPECT_EQ(a.Ref, nullptr);
  EXPECT_EQ(b.Ref, nullptr);
}

}  // namespace
