#ifndef QNT_SERVER_BASE_THREAD_H_
#define QNT_SERVER_BASE_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/native_thread.h"

// The library's base thread: one operating-system thread that is created
// suspended, runs Execute once resumed, and can park itself ("suspended") until
// another thread resumes it. It may be marked to free itself when its body has
// ended; otherwise its owner frees it.
//
// Freeing (from any thread but its own) ends the thread and waits for it. A
// class whose body uses its own members calls StopForDestruction first in its
// destructor, so that a cycle still running completes while every part of the
// object is alive; a thread that was never resumed or is parked returns at once
// without running any further hook. FreeThread (server/thread.h) is the other
// safe way: it ends and awaits the thread before the destructors run.
class TQnBaseThread {
 public:
  TQnBaseThread(const TQnBaseThread&) = delete;
  TQnBaseThread& operator=(const TQnBaseThread&) = delete;
  virtual ~TQnBaseThread();

  // Requests the end; the body reads it through Terminated. Any thread.
  void Terminate();
  bool Terminated() const;

  // Wakes a thread that is suspended (created so, or parked); nothing otherwise.
  // Any thread.
  void Resume();
  // Whether the thread is suspended (not yet resumed, or parked). Any thread.
  bool Suspended() const;

  // When set, the thread frees itself once its body has ended; nobody else may
  // free it or wait for it then. Set by the thread itself, it is detached at
  // once, for good: AwaitDetachedThreads (platform/native_thread.h) waits for it.
  bool FreeOnTerminate() const;
  void SetFreeOnTerminate(bool value);

  // Blocks until the body has ended. Never called by the thread itself.
  void WaitFor();
  // Whether the body has ended.
  bool Finished() const;

  // The system identifier and the scheduling priority. Any thread.
  TThreadID ThreadID() const;
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority priority);

 protected:
  // Creates the operating-system thread, suspended, with a stack of
  // `stack_size` bytes (0: the system's default). Raises TPlatformError when the
  // system refuses the thread.
  explicit TQnBaseThread(size_t stack_size = 0);

  // The body; runs on the new thread once it is first resumed.
  virtual void Execute() = 0;

  // Parking in two steps, both on the thread itself, so that a descendant can
  // mark itself suspended under its own lock and wait outside it: a Resume that
  // comes after MarkSuspended is never lost.
  void MarkSuspended();
  // Waits until resumed. Returns false when the wake-up comes from the
  // destructor: the object is being freed and the body must return at once.
  bool WaitWhileSuspended();

  // Called first by the destructor of a class whose body uses its members:
  // requests the end, wakes a suspended thread (which then returns without
  // further hooks) and waits until the body has ended; on the thread itself (an
  // object freeing itself) it only lets go of the thread. Idempotent.
  void StopForDestruction();

 private:
  void Run();

  TNativeThread native_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> free_on_terminate_{false};
  mutable std::mutex park_mutex_;
  std::condition_variable park_cv_;      // signalled when suspended_ clears
  std::condition_variable finished_cv_;  // signalled when finished_ is set
  bool suspended_ = true;                // guarded by park_mutex_
  bool destroying_ = false;              // guarded by park_mutex_
  bool finished_ = false;                // guarded by park_mutex_
};

// Whether `thread` is the calling thread (its system identifier is the caller's).
bool IsCurrentThread(const TQnBaseThread& thread);
// Sets the scheduling priority of `thread`.
void SetPriority(TQnBaseThread& thread, TThreadPriority priority);

#endif  // QNT_SERVER_BASE_THREAD_H_
