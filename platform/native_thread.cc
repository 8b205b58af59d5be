#include "platform/native_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

// Instrumented frames are several times larger than plain ones; a stack sized
// for the plain build would overflow under the sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif

static_assert(sizeof(pthread_t) <= sizeof(TThreadID));

TThreadID ToID(pthread_t handle) { return static_cast<TThreadID>(handle); }

int NiceOffset(TThreadPriority priority) {
  switch (priority) {
    case tpIdle:
      return 19;
    case tpLowest:
      return 10;
    case tpLower:
      return 5;
    case tpNormal:
      return 0;
    case tpHigher:
      return -5;
    case tpHighest:
      return -10;
    case tpTimeCritical:
      return -20;
  }
  return 0;
}

// Detached threads are joined here rather than left to the system. A thread
// that told its owner it is done still runs on for a moment, freeing what it
// keeps in thread-local storage; a process that exits meanwhile cuts that short
// (a library's per-thread state is then never freed), so a switch-off waits
// for these threads to be gone.
class TDetachedThreads {
 public:
  void Add(pthread_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exiting_) {
      pthread_detach(handle);
      return;
    }
    // Those that have ended are joined now: the list holds only threads that
    // are still ending, and no stack waits long to be freed.
    std::erase_if(handles_, [](pthread_t h) { return pthread_tryjoin_np(h, nullptr) == 0; });
    handles_.push_back(handle);
  }

  // At exit: no thread is left neither joined nor detached, and none holds the
  // exit up.
  void LetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    exiting_ = true;
    for (pthread_t handle : handles_) {
      if (pthread_tryjoin_np(handle, nullptr) != 0) pthread_detach(handle);
    }
    handles_.clear();
  }

  void AwaitAll() {
    const pthread_t self = pthread_self();
    std::vector<pthread_t> handles;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A detached thread may call this too; it cannot wait for itself.
      const auto others = std::partition(handles_.begin(), handles_.end(),
                                         [self](pthread_t h) { return pthread_equal(h, self); });
      handles.assign(others, handles_.end());
      handles_.erase(others, handles_.end());
    }
    for (pthread_t handle : handles) pthread_join(handle, nullptr);
  }

 private:
  std::mutex mutex_;
  std::vector<pthread_t> handles_;  // guarded by mutex_
  bool exiting_ = false;            // guarded by mutex_
};

// Never destroyed: threads still ending at exit may add themselves.
TDetachedThreads& DetachedThreads() {
  static TDetachedThreads* const threads = [] {
    auto* made = new TDetachedThreads;
    std::atexit([] { DetachedThreads().LetGo(); });
    return made;
  }();
  return *threads;
}

}  // namespace

TThreadID CurrentThreadID() { return ToID(pthread_self()); }

int UsableProcessors() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) return 0;
  return CPU_COUNT(&usable);
}

struct TNativeThread::State {
  std::function<void()> body;
  std::mutex mutex;
  TThreadID id = 0;                     // guarded by mutex
  pid_t kernel_id = 0;                  // guarded by mutex; 0 until the thread runs
  int base_nice = 0;                    // guarded by mutex
  TThreadPriority priority = tpNormal;  // guarded by mutex

  // Linux keeps a nice value per thread; the process's own value is the base
  // that tpNormal stands for. Called with mutex held, once the thread runs.
  void ApplyPriority() {
    int nice = std::clamp(base_nice + NiceOffset(priority), -20, 19);
    setpriority(PRIO_PROCESS, static_cast<id_t>(kernel_id), nice);
  }

  static void* Run(void* argument) {
    // The body may free the object that owns the thread; this reference keeps
    // the state alive until the thread is done with it.
    std::shared_ptr<State> self(std::move(*static_cast<std::shared_ptr<State>*>(argument)));
    delete static_cast<std::shared_ptr<State>*>(argument);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->id = ToID(pthread_self());
      self->kernel_id = gettid();
      errno = 0;
      int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(self->kernel_id));
      self->base_nice = errno == 0 ? nice : 0;
      if (self->priority != tpNormal) self->ApplyPriority();
    }
    self->body();
    self->body = nullptr;
    // A kernel thread id is reused once the thread is gone.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->kernel_id = 0;
    return nullptr;
  }
};

TNativeThread::TNativeThread() : state_(std::make_shared<State>()) {}

TNativeThread::~TNativeThread() {
  if (joinable_) Detach();
}


void TNativeThread::Start(std::function<void()> body, size_t stack_size) {
  state_->body = std::move(body);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stack_size > 0) {
    size_t size = std::max(stack_size * kStackScale, static_cast<size_t>(PTHREAD_STACK_MIN));
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) size = (size + page - 1) / page * page;
    pthread_attr_setstacksize(&attributes, size);
  }
  auto* argument = new std::shared_ptr<State>(state_);
  pthread_t handle;
  int result = pthread_create(&handle, &attributes, &State::Run, argument);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete argument;
    state_->body = nullptr;
    throw TPlatformError(StrFormat("Thread creation error: %s", std::strerror(result)));
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->id = ToID(handle);
  }
  joinable_ = true;
}

void TNativeThread::Join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(ThreadID()), nullptr);
}

void TNativeThread::Detach() {
  if (!joinable_) return;
  joinable_ = false;
  DetachedThreads().Add(static_cast<pthread_t>(ThreadID()));
}

bool TNativeThread::Joinable() const { return joinable_; }

TThreadID TNativeThread::ThreadID() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->id;
}

bool TNativeThread::IsCurrent() const {
  TThreadID id = ThreadID();
  return id != 0 && id == CurrentThreadID();
}

void TNativeThread::SetPriority(TThreadPriority priority) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->priority = priority;
  if (state_->kernel_id != 0) state_->ApplyPriority();
}

TThreadPriority TNativeThread::Priority() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->priority;
}

void AwaitDetachedThreads() { DetachedThreads().AwaitAll(); }
