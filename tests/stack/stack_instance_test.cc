/*
 * Checks the lifetime of the shared stack: the first TQnStackUser makes it, later ones share it
 * and the last one frees it. TQnScopedStackClass supplies the factory and refuses to be installed
 * while a stack is held, so the tests declare it before their users.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/exceptions.h"
#include "stack/stack.h"
#include "stack/stack_posix.h"
#include "stack/stack_wrapper.h"

namespace {

struct Counts {
  int created = 0;
  int freed = 0;
};

// Keeps a reference, so the Counts must outlive the stacks made with it; the test declares them
// first.
class CountedStack : public TQnStackWrapper {
 public:
  explicit CountedStack(Counts& counts) : counts_(counts) { ++counts_.created; }
  ~CountedStack() override { ++counts_.freed; }

 private:
  Counts& counts_;
};

TEST(StackInstanceTest, LivesFromTheFirstHolderToTheLast) {
  Counts counts;
  TQnScopedStackClass scoped([&counts] { return std::make_unique<CountedStack>(counts); });
  ASSERT_EQ(StackInstance(), nullptr);
  {
    // The optional lets the test end this holder with reset() at a chosen point, before the scope
    // closes.
    std::optional<TQnStackUser> first(std::in_place);
    TQnStack* stack = StackInstance();
    ASSERT_NE(stack, nullptr);
    {
      TQnStackUser second;
      EXPECT_EQ(StackUsers(), 2);
      EXPECT_EQ(&second.Stack(), stack);
    }
    EXPECT_EQ(counts.freed, 0);
    first.reset();
    EXPECT_EQ(StackInstance(), nullptr);
    EXPECT_EQ(counts.created, 1);
    EXPECT_EQ(counts.freed, 1);
  }
  TQnStackUser third;
  EXPECT_NE(StackInstance(), nullptr);
  EXPECT_EQ(counts.created, 2);
  EXPECT_EQ(StackUsers(), 1);
}

TEST(StackInstanceTest, DoesNotCountAHolderWhoseStackCouldNotBeMade) {
  int attempts = 0;
  TQnScopedStackClass scoped([&attempts]() -> std::unique_ptr<TQnStack> {
    // Only the first attempt throws, so the same factory then shows that a failure does not block
    // the next holder.
    if (++attempts == 1) throw EQnStackInitializationFailed("Winsock Initialization Error.");
    return std::make_unique<TQnStackWrapper>();
  });
  EXPECT_THROW(TQnStackUser failed, EQnStackInitializationFailed);
  EXPECT_EQ(StackUsers(), 0);
  EXPECT_EQ(StackInstance(), nullptr);

  TQnStackUser next;  // tries again
  EXPECT_EQ(attempts, 2);
  EXPECT_NE(StackInstance(), nullptr);
}

TEST(StackInstanceTest, MakesThePosixStackByDefault) {
  TQnStackUser user;
  EXPECT_NE(dynamic_cast<TQnStackPosix*>(StackInstance()), nullptr);
}

TEST(ScopedStackClassTest, RefusesToInstallWhileAStackIsHeld) {
  TQnStackUser user;
  EXPECT_THROW(TQnScopedStackClass([] { return std::make_unique<TQnStackWrapper>(); }),
               std::logic_error);
}

}  // namespace
