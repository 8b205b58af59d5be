#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "stack/stack.h"
#include "stack/stack_posix.h"

namespace {

// The StackLock: guards the holder count and the creation and freeing of the
// instance. The instance pointer itself is atomic so that socket calls read it
// without the lock.
std::mutex g_stack_lock;
int g_stack_users = 0;                       // guarded by g_stack_lock
std::unique_ptr<TQnStack> g_stack_owner;     // guarded by g_stack_lock
std::atomic<TQnStack*> g_stack_instance{nullptr};

// Separate from the StackLock because NewDefaultStack runs under it.
std::mutex g_factory_mutex;
TQnStackFactory g_factory;  // guarded by g_factory_mutex; null = TQnStackPosix

}  // namespace

std::unique_ptr<TQnStack> TQnStack::NewDefaultStack() {
  TQnStackFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    factory = g_factory;
  }
  if (factory) return factory();
  return std::make_unique<TQnStackPosix>();
}

TQnStack* StackInstance() { return g_stack_instance.load(std::memory_order_acquire); }

int StackUsers() {
  std::lock_guard<std::mutex> lock(g_stack_lock);
  return g_stack_users;
}

void AcquireStack() {
  std::lock_guard<std::mutex> lock(g_stack_lock);
  if (g_stack_users == 0) {
    // A failure leaves the count at 0, so the next holder tries again.
    g_stack_owner = TQnStack::NewDefaultStack();
    g_stack_instance.store(g_stack_owner.get(), std::memory_order_release);
  }
  ++g_stack_users;
}

void ReleaseStack() {
  std::unique_ptr<TQnStack> freed;
  {
    std::lock_guard<std::mutex> lock(g_stack_lock);
    if (g_stack_users == 0) return;
    if (--g_stack_users == 0) {
      g_stack_instance.store(nullptr, std::memory_order_release);
      freed = std::move(g_stack_owner);
    }
  }
  // Freed outside the lock: the stack closes left-over sockets, and no socket
  // call is made under the StackLock.
}

TQnStackFactory SetDefaultStackClass(TQnStackFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  std::swap(g_factory, factory);
  return factory;
}

TQnScopedStackClass::TQnScopedStackClass(TQnStackFactory factory) {
  if (StackUsers() != 0)
    throw std::logic_error("a stack is already held; the factory would not be used");
  previous_ = SetDefaultStackClass(std::move(factory));
}

TQnScopedStackClass::~TQnScopedStackClass() { SetDefaultStackClass(std::move(previous_)); }
