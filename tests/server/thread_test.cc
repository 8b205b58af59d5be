/*
 * Runs TQnThread and the default thread manager through their life cycle and compares the order of
 * the hooks with an expected event list. ProbeThread writes its hooks to an EventLog that the
 * thread and the test body share, and runs callbacks which a test must set before Launch, since
 * the thread reads them without a lock. Tests wait for a logged event or for the thread's end
 * before they compare. The manager tests use SelfGivingThread, whose static pointers must be set
 * before a thread is acquired.
 */
#include "server/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/exceptions.h"
#include "server/thread_mgr_default.h"
#include "tests/server/event_log.h"

using namespace std::chrono_literals;

namespace {

// Records every hook; LoopStep does what the test asks of it.
class ProbeThread : public TQnThread {
 public:
  explicit ProbeThread(EventLog& log) : log_(log) {}
  // The thread has to be stopped here, not in the base destructor: after this body the callbacks
  // are destroyed and virtual calls no longer reach the overrides below.
  ~ProbeThread() override { StopForDestruction(); }

  // Receives the thread so that a test can call Halt on it. The callbacks run on the probe's own
  // thread, so data shared with the test must be atomic, locked, or read only after WaitFor.
  std::function<void(ProbeThread&)> step;  // one LoopStep
  std::function<void()> before_loop;       // extra work of BeforeLoop
  std::function<void()> after_loop;        // extra work of AfterLoop
  std::function<void()> release;           // extra work of ReleaseResources

 protected:
  void BeforeThreadBody() override { log_.Add("BeforeThreadBody"); }
  void AfterThreadBody() override { log_.Add("AfterThreadBody"); }
  void BeforeLoop() override {
    // Logged before the callback runs, so a callback that throws still leaves its event in the
    // list.
    log_.Add("BeforeLoop");
    if (before_loop) before_loop();
  }
  void AfterLoop() override {
    log_.Add("AfterLoop");
    if (after_loop) after_loop();
  }
  void ReleaseResources() override {
    // The base part comes first, so the logged event and the release callback both mean that it is
    // done.
    TQnThread::ReleaseResources();
    log_.Add("ReleaseResources");
    if (release) release();
  }
  void LoopStep() override {
    log_.Add("LoopStep");
    if (step) {
      step(*this);
    } else {
      // Without a step nothing halts the loop; the pause keeps it from spinning and flooding the
      // log.
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  // Not owned: the log must outlive the thread, so tests declare it before the thread pointer.
  EventLog& log_;
};

// Drops the "LoopStep" entries, so that the order of the outer hooks can be compared whatever
// number of steps a cycle made.
std::vector<std::string> WithoutSteps(const std::vector<std::string>& events) {
  std::vector<std::string> result;
  for (const std::string& e : events) {
    if (e != "LoopStep") result.push_back(e);
  }
  return result;
}

TEST(ThreadTest, DoesNothingUntilLaunched) {
  EventLog log;
  TQnThreadPtr<ProbeThread> thread(new ProbeThread(log));
  // Gives a body that started too early time to show itself; even BeforeThreadBody must be missing
  // from the log.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(thread->IsHalted());
  EXPECT_TRUE(log.Events().empty());

  thread->Launch();
  ASSERT_TRUE(log.WaitFor("LoopStep"));
  EXPECT_FALSE(thread->IsHalted());
}

TEST(ThreadTest, DiscardedBeforeLaunchRunsOnlyTheBodyBrackets) {
  EventLog log;
  // FreeThread returns after the body has ended, so the log can be read without waiting. The body
  // ran, but no cycle did.
  FreeThread(new ProbeThread(log));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"BeforeThreadBody", "AfterThreadBody"}));
}

TEST(ThreadTest, HaltInModeHaltEndsFinishesTheStepAndEndsTheThread) {
  EventLog log;
  std::atomic<bool> step_done{false};
  TQnThreadPtr<ProbeThread> thread(new ProbeThread(log));
  thread->step = [&](ProbeThread& self) {
    self.Halt();  // halted in the middle of the step, which still completes
    log.Add("StepFinished");
    step_done = true;
  };
  thread->Launch();
  ASSERT_TRUE(log.WaitFor("AfterThreadBody"));
  // AfterThreadBody is logged while the thread is still running, so its real end needs a wait of
  // its own.
  thread->WaitFor();
  EXPECT_EQ(log.Events(),
            (std::vector<std::string>{"BeforeThreadBody", "BeforeLoop", "LoopStep", "StepFinished",
                                      "AfterLoop", "ReleaseResources", "AfterThreadBody"}));
  EXPECT_TRUE(thread->Terminated());
}

TEST(ThreadTest, HaltSuspendsParksAndLaunchRunsAnotherCycle) {
  EventLog log;
  TQnThreadPtr<ProbeThread> thread(new ProbeThread(log));
  thread->SetHaltMode(HaltSuspends);
  thread->OnThreadHalted = [&](TQnThread&) { log.Add("Halted"); };
  thread->step = [](ProbeThread& self) { self.Halt(); };

  thread->Launch();
  ASSERT_TRUE(log.WaitFor("Halted"));
  // "Halted" is logged before the park, so Suspended may lag behind it and has to be polled.
  ASSERT_TRUE(Eventually([&] { return thread->Suspended(); }));
  thread->Launch();
  ASSERT_TRUE(log.WaitFor("Halted", 2));
  ASSERT_TRUE(Eventually([&] { return thread->Suspended(); }));

  // BeforeThreadBody appears once for two cycles: a parked thread stays inside its body, and
  // Launch repeats only the hooks from BeforeLoop on.
  EXPECT_EQ(WithoutSteps(log.Events()),
            (std::vector<std::string>{"BeforeThreadBody", "BeforeLoop", "AfterLoop",
                                      "ReleaseResources", "Halted", "BeforeLoop", "AfterLoop",
                                      "ReleaseResources", "Halted"}));
  EXPECT_FALSE(thread->Terminated());

  thread->EndThreadAndWait();
  EXPECT_EQ(log.Events().back(), "AfterThreadBody");
  // Ending a parked thread is not reported as another halt.
  EXPECT_EQ(log.CountOf("Halted"), 2);
}

// A Launch that comes after the body found itself halted but before it parks
// must not be lost: here it comes from the halted report itself.
TEST(ThreadTest, LaunchBeforeTheParkIsNotLost) {
  EventLog log;
  TQnThreadPtr<ProbeThread> thread(new ProbeThread(log));
  thread->SetHaltMode(HaltSuspends);
  std::atomic<int> halts{0};
  thread->OnThreadHalted = [&](TQnThread& self) {
    // Halts 1, 2 and 3 each launch again and the fourth does not, which makes 1 + 3 = 4 cycles. A
    // lost Launch would leave fewer than four BeforeLoop events.
    if (++halts <= 3) self.Launch();
  };
  thread->step = [](ProbeThread& self) { self.Halt(); };
  thread->Launch();
  EXPECT_TRUE(log.WaitFor("BeforeLoop", 4));
}

// Launch from another thread racing with the park, many times over.
TEST(ThreadTest, RepeatedLaunchesAgainstTheParkAllRun) {
  EventLog log;
  TQnThreadPtr<ProbeThread> thread(new ProbeThread(log));
  thread->SetHaltMode(HaltSuspends);
  std::atomic<int> cycles{0};
  std::atomic<int> finished{0};
  thread->before_loop = [&] { ++cycles; };
  // Counted at the end of the cycle but before the park, so the next Launch can hit the moment in
  // between.
  thread->release = [&] { ++finished; };
  thread->step = [](ProbeThread& self) { self.Halt(); };
  constexpr int kCycles = 300;
  for (int i = 1; i <= kCycles; ++i) {
    thread->Launch();  // lands before, during or after the park of the last cycle
    ASSERT_TRUE(Eventually([&] { return finished >= i; })) << "cycle " << i;
  }
  // Waiting for `finished` proves that no Launch was lost; this proves that none ran two cycles.
  EXPECT_EQ(cycles, kCycles);
}

TEST(ThreadTest, LaunchDoesNotReviveAThreadWhoseEndWasRequested) {
  EventLog log;
  TQnThreadPtr<ProbeThread> thread(new ProbeThread(log));
  thread->EndThread();
  // The end request came first and wins: no cycle starts and the thread still counts as halted.
  thread->Launch();
  thread->WaitFor();
  EXPECT_EQ(log.CountOf("BeforeLoop"), 0);
  EXPECT_TRUE(thread->IsHalted());
}

TEST(ThreadTest, AnErrorIsCapturedAfterTheCycleHooks) {
  struct Case {
    const char* name;
    bool in_before_loop;
    std::vector<std::string> want;
  };
  // AfterLoop runs only if BeforeLoop succeeded, while ReleaseResources runs in both cases. The
  // error is reported last, after AfterThreadBody.
  const Case kCases[] = {
      {"LoopStep",
       false,
       {"BeforeThreadBody", "BeforeLoop", "LoopStep", "AfterLoop", "ReleaseResources",
        "AfterThreadBody", "Error"}},
      {"BeforeLoop",
       true,
       {"BeforeThreadBody", "BeforeLoop", "ReleaseResources", "AfterThreadBody", "Error"}},
  };
  for (const Case& c : kCases) {
    EventLog log;
    TQnThreadPtr<ProbeThread> thread(new ProbeThread(log));
    auto raise = [] { throw EQnNotConnected("Not Connected"); };
    if (c.in_before_loop) {
      thread->before_loop = raise;
    } else {
      thread->step = [&](ProbeThread&) { raise(); };
    }
    std::string reported;
    thread->OnThreadError = [&](TQnThread&, const std::exception& e) {
      reported = e.what();
      log.Add("Error");
    };
    thread->Launch();
    // Waiting for AfterThreadBody would be too early, because the error handler runs after it and
    // writes `reported` on the other thread.
    thread->WaitFor();
    EXPECT_EQ(log.Events(), c.want) << c.name;
    EXPECT_EQ(reported, "Not Connected") << c.name;
    EXPECT_EQ(thread->EndingErrorText(), "Not Connected") << c.name;
    EXPECT_EQ(thread->EndingErrorClass(), "EQnNotConnected") << c.name;
    EXPECT_TRUE(thread->Terminated()) << c.name;
  }
}

TEST(ThreadTest, EndThreadAndWaitRefusesASelfFreeingThread) {
  EventLog log;
  auto* thread = new ProbeThread(log);
  thread->SetFreeOnTerminate(true);
  try {
    thread->EndThreadAndWait();
    ADD_FAILURE() << "no error raised";
  } catch (const EQnThreadTerminateAndWaitFor& e) {
    EXPECT_STREQ(e.what(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  EXPECT_FALSE(thread->Terminated());  // it did nothing else
  // With the flag still set the thread would free itself at its end, and FreeThread would work on
  // an object it does not own alone.
  thread->SetFreeOnTerminate(false);
  FreeThread(thread);
}

TEST(ThreadMgrTest, AcquireWithoutAThreadClassRaises) {
  TQnThreadMgrDefault mgr;
  try {
    mgr.AcquireThread();
    ADD_FAILURE() << "no error raised";
  } catch (const EQnThreadClassNotSpecified& e) {
    EXPECT_STREQ(e.what(), "Thread Class Not Specified.");
  }
  // A failed acquire must leave no entry among the live threads.
  EXPECT_EQ(mgr.LiveThreads().Count(), 0u);
}

// A thread that signals its destruction, to see that it freed itself.
class SelfGivingThread : public TQnThread {
 public:
  // Static, because the manager creates the object from its class and the test has no constructor
  // call in which to pass them.
  static TQnThreadMgr* mgr;
  static EventLog* log;
  ~SelfGivingThread() override { log->Add("Destroyed"); }

 protected:
  void LoopStep() override {
    auto started = std::chrono::steady_clock::now();
    // Called on the very thread that is given back, so waiting for its end here would never
    // finish. The one-second limit tells an immediate return from a blocked one.
    mgr->GiveBackThread(this);
    auto took = std::chrono::steady_clock::now() - started;
    log->Add(took < 1s ? "GaveBackAtOnce" : "GiveBackBlocked");
  }
};
TQnThreadMgr* SelfGivingThread::mgr = nullptr;
EventLog* SelfGivingThread::log = nullptr;

TEST(ThreadMgrTest, GiveBackFromTheThreadItselfFreesItWhenItEnds) {
  TQnThreadMgrDefault mgr;
  EventLog log;
  SelfGivingThread::mgr = &mgr;
  SelfGivingThread::log = &log;
  mgr.SetManagedThreadClass(ThreadClassOf<SelfGivingThread>());
  TQnThread* thread = mgr.AcquireThread();
  EXPECT_TRUE(mgr.LiveThreads().Contains(thread));
  EXPECT_TRUE(thread->IsHalted());

  thread->Launch();
  ASSERT_TRUE(log.WaitFor("Destroyed"));
  // A single "GaveBackAtOnce" shows that giving the thread back also ended its loop after this
  // step.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"GaveBackAtOnce", "Destroyed"}));
  EXPECT_EQ(mgr.LiveThreads().Count(), 0u);
}

TEST(ThreadMgrTest, GiveBackFromAnotherThreadEndsAndFreesIt) {
  TQnThreadMgrDefault mgr;
  EventLog log;
  SelfGivingThread::mgr = &mgr;
  SelfGivingThread::log = &log;
  mgr.SetManagedThreadClass(ThreadClassOf<SelfGivingThread>());
  mgr.SetNewThreadPriority(tpLower);
  TQnThread* thread = mgr.AcquireThread();
  EXPECT_EQ(thread->Priority(), tpLower);
  mgr.GiveBackThread(thread);  // never launched, so it never gives itself back
  // Checked without a wait: given back from another thread, the object is already destroyed when
  // the call returns.
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"Destroyed"}));
  EXPECT_EQ(mgr.LiveThreads().Count(), 0u);
}

TEST(ThreadHelpersTest, IsCurrentThreadTellsTheCallingThread) {
  EventLog log;
  TQnThreadPtr<ProbeThread> thread(new ProbeThread(log));
  std::atomic<bool> inside{false};
  thread->step = [&](ProbeThread& self) {
    inside = IsCurrentThread(self);
    self.Halt();
  };
  EXPECT_FALSE(IsCurrentThread(*thread));
  thread->Launch();
  // Returns because Halt ends a thread whose halt mode was not changed.
  thread->WaitFor();
  EXPECT_TRUE(inside);
}

}  // namespace
