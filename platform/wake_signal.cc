#include "platform/wake_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/exceptions.h"

TWakeSignal::TWakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    throw TPlatformError(std::string("Cannot make a wake signal. ") + std::strerror(errno));
  }
}

TWakeSignal::~TWakeSignal() { ::close(fd_); }

void TWakeSignal::Raise() {
  const uint64_t one = 1;
  // Only a counter at its limit refuses the write, and that is raised already.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TWakeSignal::Clear() {
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}
