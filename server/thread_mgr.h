#ifndef QNT_SERVER_THREAD_MGR_H_
#define QNT_SERVER_THREAD_MGR_H_

#include <functional>
#include <memory>

#include "platform/component.h"
#include "platform/native_thread.h"
#include "server/thread.h"
#include "server/thread_list.h"

// The class of the threads a manager makes: a factory that creates a new,
// halted and suspended thread of that class.
using TQnThreadClass = std::function<std::unique_ptr<TQnThread>()>;

// The thread class of T, which must be constructible without arguments.
template <typename T>
TQnThreadClass ThreadClassOf() {
  return [] { return std::unique_ptr<TQnThread>(std::make_unique<T>()); };
}

// A thread manager: makes threads of ManagedThreadClass, hands them out and
// takes them back. Configured on one thread before use; AcquireThread and
// GiveBackThread may then be called from any thread.
class TQnThreadMgr : public TQnBaseComponent {
 public:
  TQnThreadMgr();
  // Frees LiveThreads (the list; the threads in it are not freed).
  ~TQnThreadMgr() override;

  // The threads handed out and not yet given back.
  TQnThreadList& LiveThreads() { return live_threads_; }

  const TQnThreadClass& ManagedThreadClass() const { return managed_thread_class_; }
  void SetManagedThreadClass(TQnThreadClass thread_class) {
    managed_thread_class_ = std::move(thread_class);
  }
  TThreadPriority NewThreadPriority() const { return new_thread_priority_; }
  void SetNewThreadPriority(TThreadPriority priority) { new_thread_priority_ = priority; }

  // Makes a new, halted and suspended thread of ManagedThreadClass with
  // NewThreadPriority; the caller owns it. Raises EQnThreadClassNotSpecified
  // "Thread Class Not Specified." when no class is set.
  virtual TQnThread* CreateThreadObject();
  // Hands out a thread, halted and suspended; see the descendant for ownership.
  virtual TQnThread* AcquireThread() = 0;
  // Takes a thread back that AcquireThread handed out.
  virtual void GiveBackThread(TQnThread* thread) = 0;

 private:
  TQnThreadList live_threads_;
  TQnThreadClass managed_thread_class_;
  TThreadPriority new_thread_priority_ = tpNormal;
};

#endif  // QNT_SERVER_THREAD_MGR_H_
