#ifndef QNT_SERVER_THREAD_H_
#define QNT_SERVER_THREAD_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/base_thread.h"

// What Halt does to a thread: end it, or park it until the next Launch.
enum TQnHaltMode { HaltEnds, HaltSuspends };

// Base of any object a user attaches to a thread (TQnThread::AttachedData).
class TQnThreadData {
 public:
  virtual ~TQnThreadData() = default;
};

// A thread with a repeatable run cycle. It is created halted and suspended and
// runs only after Launch. Each cycle is BeforeLoop, LoopStep again and again
// while the thread is not halted, AfterLoop, ReleaseResources. In mode HaltEnds
// a Halt ends the thread after the current cycle; in mode HaltSuspends the
// thread parks after the cycle until the next Launch. An error that leaves the
// body is recorded (EndingErrorClass, EndingErrorText), reported through
// OnThreadError and ends the thread; it goes no further.
//
// Launch, Halt, EndThread, EndThreadAndWait and IsHalted may be called from any
// thread. The events are set before Launch and fire on the thread itself.
// Free a thread with FreeThread (or TQnThreadPtr) unless it frees itself.
class TQnThread : public TQnBaseThread {
 public:
  ~TQnThread() override;

  // True when the end was requested, Halted is set, or the thread is suspended.
  bool IsHalted() const;

  // When halted: clears Halted and resumes the thread. A thread whose end was
  // requested stays halted and so ends.
  virtual void Launch();
  // When not halted: in mode HaltEnds requests the end; in both modes sets
  // Halted. The current LoopStep finishes first.
  virtual void Halt();
  // Sets Halted and requests the end; takes no lock.
  virtual void EndThread();
  // Requests the end, resumes a suspended thread and waits until it has ended.
  // Raises EQnThreadTerminateAndWaitFor "Cannot call TerminateAndWaitFor on
  // FreeAndTerminate threads" (and does nothing else) when the thread frees
  // itself. Never called by the thread itself.
  virtual void EndThreadAndWait();
  // Requests the end and wakes the thread if it is suspended or about to park,
  // without waiting for it. Any thread.
  void EndAndWake();

  TQnHaltMode HaltMode() const { return halt_mode_; }
  void SetHaltMode(TQnHaltMode mode) { halt_mode_ = mode; }
  bool Halted() const { return halted_; }
  // Guards Halted against the run state; re-entrant.
  std::recursive_mutex& StateLock() const { return state_lock_; }

  // Any object a user attaches; owned, freed by ReleaseResources.
  TQnThreadData* AttachedData() const { return attached_data_.get(); }
  void SetAttachedData(std::unique_ptr<TQnThreadData> data) { attached_data_ = std::move(data); }

  // The error that ended the body: its message and class name. Read them once
  // the thread has ended (WaitFor), or from OnThreadError.
  const std::string& EndingErrorText() const { return ending_error_text_; }
  const std::string& EndingErrorClass() const { return ending_error_class_; }

  std::function<void(TQnThread& thread, const std::exception& error)> OnThreadError;
  std::function<void(TQnThread& thread)> OnThreadHalted;

 protected:
  // Creates the thread halted and suspended, with a stack of `stack_size`
  // bytes (0: the system's default). Raises TPlatformError when the system
  // refuses the thread.
  explicit TQnThread(size_t stack_size = 0);

  virtual void AfterLoop() {}
  virtual void AfterThreadBody() {}
  virtual void BeforeThreadBody() {}
  virtual void BeforeLoop() {}
  // Frees AttachedData; descendants add their clean-up after calling it. Runs at
  // the end of every cycle, also when the cycle raised.
  virtual void ReleaseResources();
  // Fires OnThreadError when assigned.
  virtual void ReportError(const std::exception& error);
  // Fires OnThreadHalted when assigned.
  virtual void ReportHalted();
  // One step of the loop.
  virtual void LoopStep() = 0;

 private:
  enum class TWake { kRun, kEnd, kFreed };

  void Execute() final;
  void RunCycle();
  // Parks while halted. Parking is decided under StateLock, which Launch also
  // takes, so a Launch between the last look and the park is never lost.
  TWake ParkWhileHalted();
  void RecordError(const std::exception& error);

  mutable std::recursive_mutex state_lock_;
  std::atomic<bool> halted_{true};  // written under state_lock_ or by EndThread
  std::atomic<TQnHaltMode> halt_mode_{HaltEnds};
  std::unique_ptr<TQnThreadData> attached_data_;  // used by the thread's body
  std::string ending_error_text_;                 // written by the body only
  std::string ending_error_class_;                // written by the body only
};

// Frees a thread from any thread but its own: a thread that frees itself is
// only asked to end (and resumed, so that a parked one does); any other thread
// is ended, awaited and freed. Accepts nullptr.
void FreeThread(TQnThread* thread);

struct TQnThreadDeleter {
  void operator()(TQnThread* thread) const { FreeThread(thread); }
};
// A sole owner of a thread that ends and awaits it before freeing it.
template <typename T>
using TQnThreadPtr = std::unique_ptr<T, TQnThreadDeleter>;

#endif  // QNT_SERVER_THREAD_H_
