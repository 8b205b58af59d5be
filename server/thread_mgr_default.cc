#include "server/thread_mgr_default.h"

TQnThread* TQnThreadMgrDefault::AcquireThread() {
  TQnThread* thread = CreateThreadObject();
  LiveThreads().Add(thread);
  return thread;
}

void TQnThreadMgrDefault::GiveBackThread(TQnThread* thread) {
  if (IsCurrentThread(*thread)) {
    thread->SetFreeOnTerminate(true);
    thread->EndThread();
    LiveThreads().Remove(thread);
    return;
  }
  // Removed before it is freed: a thread made meanwhile may get the same address.
  LiveThreads().Remove(thread);
  // A suspended thread is ended and awaited as well: freeing one whose body
  // still wakes up must not race with the destruction of its parts.
  FreeThread(thread);
}
