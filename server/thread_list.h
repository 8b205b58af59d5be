#ifndef QNT_SERVER_THREAD_LIST_H_
#define QNT_SERVER_THREAD_LIST_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

class TQnThread;

// A list of threads with its own lock, held for one list operation. The list
// does not own the threads. Every operation may be called from any thread.
class TQnThreadList {
 public:
  // Exclusive access to the list while it lives; Items() is valid until then.
  class Locked {
   public:
    explicit Locked(TQnThreadList& list) : list_(list), lock_(list.mutex_) {}
    std::vector<TQnThread*>& Items() { return list_.threads_; }

   private:
    TQnThreadList& list_;
    std::unique_lock<std::mutex> lock_;
  };

  TQnThreadList() = default;
  TQnThreadList(const TQnThreadList&) = delete;
  TQnThreadList& operator=(const TQnThreadList&) = delete;

  void Add(TQnThread* thread);
  // Adds the thread only when the list holds fewer than n; returns whether it
  // did. One lock for the test and the addition.
  bool AddIfFewerThan(TQnThread* thread, size_t n);
  // Removes the first occurrence; nothing when the thread is not listed.
  void Remove(TQnThread* thread);
  bool Contains(TQnThread* thread) const;
  size_t Count() const;
  bool HasFewerThan(size_t n) const;
  // Blocks until the list holds fewer than n threads or the deadline passes;
  // returns whether it does.
  bool WaitUntilFewerThan(size_t n, std::chrono::steady_clock::time_point deadline);
  // The same without a deadline.
  void WaitUntilFewerThan(size_t n);
  // Holds the lock until the returned object is destroyed.
  Locked LockList() { return Locked(*this); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable removed_;  // signalled after every removal
  std::vector<TQnThread*> threads_;  // guarded by mutex_
};

#endif  // QNT_SERVER_THREAD_LIST_H_
