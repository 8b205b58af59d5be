#ifndef QNT_SERVER_THREAD_MGR_DEFAULT_H_
#define QNT_SERVER_THREAD_MGR_DEFAULT_H_

#include "server/thread_mgr.h"

// Makes a new thread per request and frees it when it is given back; keeps no
// pool.
class TQnThreadMgrDefault : public TQnThreadMgr {
 public:
  // CreateThreadObject, then adds the thread to LiveThreads. The thread is
  // owned by whoever gives it back.
  TQnThread* AcquireThread() override;
  // From the thread itself: marks it to free itself when it ends and requests
  // its end; returns at once. From any other thread: ends the thread, waits for
  // it and frees it. In both cases it leaves LiveThreads.
  void GiveBackThread(TQnThread* thread) override;
};

#endif  // QNT_SERVER_THREAD_MGR_DEFAULT_H_
