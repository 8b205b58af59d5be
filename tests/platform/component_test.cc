#include "platform/component.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Refers to another component it did not create and forgets it when told.
class TUser : public TQnBaseComponent {
 public:
  void Use(TQnBaseComponent* other) {
    used = other;
    FreeNotification(other);
  }
  TQnBaseComponent* used = nullptr;
  int notifications = 0;

 protected:
  void Notification(TQnBaseComponent* component, TOperation operation) override {
    ++notifications;
    if (operation == TOperation::opRemove && component == used) used = nullptr;
  }
};

TEST(ComponentTest, AComponentIsToldWhenOneItRefersToGoesAway) {
  TUser user;
  auto used = std::make_unique<TUser>();
  user.Use(used.get());
  user.Use(used.get());  // registering twice is harmless
  used.reset();
  EXPECT_EQ(user.used, nullptr);
  EXPECT_EQ(user.notifications, 1);
}

TEST(ComponentTest, NotificationWorksBothWays) {
  auto user = std::make_unique<TUser>();
  TUser used;
  user->Use(&used);
  user.reset();  // the used one is told too, and must not call back later
  EXPECT_EQ(used.notifications, 1);
}

TEST(ComponentTest, RemovedRegistrationsAreNotTold) {
  TUser user;
  auto used = std::make_unique<TUser>();
  user.Use(used.get());
  user.RemoveFreeNotification(used.get());
  used.reset();
  EXPECT_EQ(user.notifications, 0);
}

}  // namespace
