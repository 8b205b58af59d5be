#include "platform/hidden_name.h"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>

namespace {

constexpr std::string_view kPrefix = ".qnt-new-";
constexpr size_t kDigits = 16;

}  // namespace

std::string NewHiddenName() {
  // Straight from the system's source, not from an engine kept per thread: a
  // thread_local engine of 2.5 KiB would sit in the static storage of every
  // thread, each idle session's included, for the few that upload.
  std::random_device device;
  const uint64_t value = (static_cast<uint64_t>(device()) << 32) | device();
  char name[32];
  std::snprintf(name, sizeof name, ".qnt-new-%016" PRIx64, value);
  return name;
}

bool IsHiddenName(std::string_view name) {
  if (name.size() != kPrefix.size() + kDigits || name.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  return name.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string_view::npos;
}

bool HoldsHiddenName(std::string_view path) {
  // Cheap for the paths of every operation: only a component that starts like
  // one is looked at closely.
  for (size_t found = path.find(kPrefix); found != std::string_view::npos;
       found = path.find(kPrefix, found + 1)) {
    if (found != 0 && path[found - 1] != '/') continue;
    const size_t end = path.find('/', found);
    if (IsHiddenName(path.substr(found, end == std::string_view::npos ? end : end - found))) {
      return true;
    }
  }
  return false;
}

int CreateHiddenFile(int folder, std::string& hidden, int& error) {
  error = EEXIST;
  for (int attempt = 0; attempt < kMaxHiddenNameTries; ++attempt) {
    hidden = NewHiddenName();
    int fd;
    do {
      fd = ::openat(folder, hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    error = errno;
    if (error != EEXIST) break;
  }
  hidden.clear();
  return -1;
}

int OpenUnnamedFile(int folder, bool& unsupported, int& error) {
  int fd;
  do {
    fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    // What kernels and file systems without unnamed files answer.
    unsupported = error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
  }
  return fd;
}
