/*
 * Opens /dev/null and keeps that one descriptor in fd_, where a negative value means none; Release
 * and Restore do nothing when already in their state.
 */
#include "platform/spare_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

TSpareDescriptor::TSpareDescriptor() { Restore(); }

TSpareDescriptor::~TSpareDescriptor() { Release(); }

bool TSpareDescriptor::Release() {
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

void TSpareDescriptor::Restore() {
  if (fd_ >= 0) return;
  do {
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
}
