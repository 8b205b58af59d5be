/*
 * Makes a thread with the configured factory and sets its priority before the caller gets it.
 */
#include "server/thread_mgr.h"

#include "platform/exceptions.h"

TQnThreadMgr::TQnThreadMgr() = default;

TQnThreadMgr::~TQnThreadMgr() = default;

TQnThread* TQnThreadMgr::CreateThreadObject() {
  if (!managed_thread_class_) throw EQnThreadClassNotSpecified("Thread Class Not Specified.");
  std::unique_ptr<TQnThread> thread = managed_thread_class_();
  SetPriority(*thread, new_thread_priority_);
  // Until this release, the unique_ptr frees the thread should SetPriority throw.
  return thread.release();
}
