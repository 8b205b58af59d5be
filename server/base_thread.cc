#include "server/base_thread.h"

TQnBaseThread::TQnBaseThread(size_t stack_size) {
  // The new thread waits in Run until resumed, so Execute is not called while derived constructors
  // are still running, provided none of them calls Resume.
  native_.Start([this] { Run(); }, stack_size);
}

TQnBaseThread::~TQnBaseThread() { StopForDestruction(); }

void TQnBaseThread::Run() {
  std::unique_lock<std::mutex> lock(park_mutex_);
  park_cv_.wait(lock, [this] { return !suspended_; });
  // Copied under the lock: a thread freed before its first Resume skips Execute.
  bool run = !destroying_;
  lock.unlock();
  if (run) {
    try {
      Execute();
    } catch (...) {
      // Nothing may reach the thread's start-up code; descendants record errors.
    }
  }
  // Read before signalling: once finished_ is seen, the owner may free the object.
  bool free_self = free_on_terminate_;
  {
    std::lock_guard<std::mutex> guard(park_mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
  if (free_self) delete this;
}

void TQnBaseThread::StopForDestruction() {
  free_on_terminate_ = false;
  if (native_.IsCurrent()) {
    native_.Detach();  // the object is freeing itself at the end of its body
    return;
  }
  // A derived destructor may have joined the thread already; the base destructor's second call
  // then ends here.
  if (!native_.Joinable()) return;
  {
    std::lock_guard<std::mutex> lock(park_mutex_);
    if (!finished_) {
      terminated_ = true;
      destroying_ = true;
      suspended_ = false;
    }
  }
  park_cv_.notify_all();
  native_.Join();
}

void TQnBaseThread::Terminate() { terminated_ = true; }

bool TQnBaseThread::Terminated() const { return terminated_; }

void TQnBaseThread::Resume() {
  {
    std::lock_guard<std::mutex> lock(park_mutex_);
    if (!suspended_) return;
    suspended_ = false;
  }
  park_cv_.notify_all();
}

bool TQnBaseThread::Suspended() const {
  std::lock_guard<std::mutex> lock(park_mutex_);
  return suspended_;
}

bool TQnBaseThread::FreeOnTerminate() const { return free_on_terminate_; }

void TQnBaseThread::SetFreeOnTerminate(bool value) {
  free_on_terminate_ = value;
  // A thread that marks itself is let go at once, before it tells anyone it is
  // done: whoever then awaits the detached threads waits for this one too.
  if (value && native_.IsCurrent()) native_.Detach();
}

void TQnBaseThread::WaitFor() {
  std::unique_lock<std::mutex> lock(park_mutex_);
  finished_cv_.wait(lock, [this] { return finished_; });
}

bool TQnBaseThread::Finished() const {
  std::lock_guard<std::mutex> lock(park_mutex_);
  return finished_;
}

TThreadID TQnBaseThread::ThreadID() const { return native_.ThreadID(); }

TThreadPriority TQnBaseThread::Priority() const { return native_.Priority(); }

void TQnBaseThread::SetPriority(TThreadPriority priority) { native_.SetPriority(priority); }

void TQnBaseThread::MarkSuspended() {
  std::lock_guard<std::mutex> lock(park_mutex_);
  suspended_ = true;
}

bool TQnBaseThread::WaitWhileSuspended() {
  // The flag is tested before sleeping, so a Resume between MarkSuspended and this call makes it
  // return at once.
  std::unique_lock<std::mutex> lock(park_mutex_);
  park_cv_.wait(lock, [this] { return !suspended_; });
  return !destroying_;
}

bool IsCurrentThread(const TQnBaseThread& thread) { return thread.ThreadID() == CurrentThreadID(); }

void SetPriority(TQnBaseThread& thread, TThreadPriority priority) { thread.SetPriority(priority); }
