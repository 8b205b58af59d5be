#ifndef QNT_PLATFORM_WAKE_SIGNAL_H_
#define QNT_PLATFORM_WAKE_SIGNAL_H_

// A flag one thread raises to end another's wait on descriptors at once: the
// waiter polls Descriptor() together with what it waits for (the socket
// stack's SocketWaitReadable), so that nothing has to look again in slices.
// An eventfd; it stays raised until cleared, so a raise before the wait still
// ends it.
//
// Threads: Raise from any thread; Clear and the waits from the one thread that
// waits.
class TWakeSignal {
 public:
  // Raises TPlatformError with the system's error text when no eventfd can be
  // made (the descriptors are used up).
  TWakeSignal();
  ~TWakeSignal();
  TWakeSignal(const TWakeSignal&) = delete;
  TWakeSignal& operator=(const TWakeSignal&) = delete;

  void Raise();
  // Lowers the flag. Clear, then look at the condition, then wait: a raise
  // after the look is never lost.
  void Clear();
  // Readable while raised.
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

#endif  // QNT_PLATFORM_WAKE_SIGNAL_H_
