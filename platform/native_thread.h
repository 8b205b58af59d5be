#ifndef QNT_PLATFORM_NATIVE_THREAD_H_
#define QNT_PLATFORM_NATIVE_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Scheduling priorities of a thread, from the least to the most favoured.
// tpNormal is the priority a thread starts with.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The system identifier of a thread; 0 is no thread.
using TThreadID = uint64_t;

// The identifier of the calling thread.
TThreadID CurrentThreadID();

// How many processors the calling thread may run on (its affinity, as taskset
// sets it); 0 when the system does not say.
int UsableProcessors();

// One operating-system thread with a chosen stack size. Start runs a body on the
// new thread; the owner then either joins it or detaches it (a detached thread
// may free the object that owns it at the end of its body). Start, Join and
// Detach are called by the owning thread; ThreadID, IsCurrent and SetPriority
// may be called from any thread.
class TNativeThread {
 public:
  TNativeThread();
  TNativeThread(const TNativeThread&) = delete;
  TNativeThread& operator=(const TNativeThread&) = delete;
  // Detaches a thread that was started and neither joined nor detached.
  ~TNativeThread();

  // Starts `body` on a new thread whose stack holds `stack_size` bytes (0: the
  // system's default; sanitizer builds get a larger stack, since instrumented
  // frames are bigger). Raises TPlatformError "Thread creation error: %s" when
  // the system refuses the thread. Called at most once; the body must not free
  // this object before Start has returned.
  void Start(std::function<void()> body, size_t stack_size);
  // Waits until the body has returned. Never called from the thread itself.
  void Join();
  // Lets the thread end on its own; it can no longer be joined, but
  // AwaitDetachedThreads waits for it.
  void Detach();
  // Started and neither joined nor detached.
  bool Joinable() const;

  // The thread's identifier, 0 before Start.
  TThreadID ThreadID() const;
  // Whether the calling thread is this thread.
  bool IsCurrent() const;

  // Sets the scheduling priority, relative to the process's own; a thread that
  // has not begun to run takes it when it does. A priority that the system
  // refuses (raising it needs privileges) leaves the thread as it was.
  void SetPriority(TThreadPriority priority);
  TThreadPriority Priority() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the running thread
  bool joinable_ = false;
};

// Waits until every thread let go by TNativeThread::Detach so far has ended
// completely, the calling thread excepted: by then each has freed its
// thread-local state, a library's per-thread state included. For a switch-off
// whose detached threads are at the end of their bodies; one that runs on for
// long holds the caller up as long. Any thread.
void AwaitDetachedThreads();

#endif  // QNT_PLATFORM_NATIVE_THREAD_H_
