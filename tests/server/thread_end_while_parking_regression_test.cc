// Ending a thread of mode HaltSuspends just as its cycle halted it could fall
// between the thread's last look at the end request and its park: the wake-up
// of the end was lost, the thread parked for good and EndThreadAndWait (so
// FreeThread) never returned. In the server this was a data channel freed right
// after a transfer (the next PASV or PORT), hanging its session and switch-off.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "server/thread.h"

namespace {

// One step per cycle, then parks until the next Launch.
class OneStepThread : public TQnThread {
 public:
  OneStepThread() { SetHaltMode(HaltSuspends); }

 protected:
  void LoopStep() override { Halt(); }
};

TEST(ThreadEndWhileParkingRegressionTest, FreeingRightAfterACycleNeverHangs) {
  constexpr int kRounds = 20000;
  constexpr auto kDeadline = std::chrono::seconds(10);
  for (int round = 0; round < kRounds; ++round) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto* thread = new OneStepThread();
    thread->Launch();
    // Freed on a helper thread, so that a lost wake-up fails the test at the
    // deadline instead of hanging it (the helper is then left behind).
    std::thread([thread, done] {
      FreeThread(thread);
      *done = true;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!*done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(*done) << "the thread parked for good in round " << round;
  }
}

}  // namespace
