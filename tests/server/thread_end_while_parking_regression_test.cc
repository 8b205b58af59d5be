// Ending a thread of mode HaltSuspends just as its cycle halted it could fall
// between the thread's last look at the end request and its park: the wake-up
// of the end was lost, the thread parked for good and EndThreadAndWait (so
// FreeThread) never returned. In the server this was a data channel freed right
// after a transfer (the next PASV or PORT), hanging its session and switch-off.
#include <chrono>
#include <future>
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
  constexpr int kRounds = 10000;
  constexpr auto kDeadline = std::chrono::seconds(10);
  for (int round = 0; round < kRounds; ++round) {
    auto freed = std::make_shared<std::promise<void>>();
    std::future<void> done = freed->get_future();
    auto* thread = new OneStepThread();
    thread->Launch();
    // Freed on a helper thread, so that a lost wake-up fails the test at the
    // deadline instead of hanging it (the helper is then left behind).
    std::thread([thread, freed] {
      FreeThread(thread);
      freed->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready)
        << "the thread parked for good in round " << round;
  }
}

}  // namespace
