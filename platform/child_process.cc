/*
 * Starts a program in a process group of its own, gathers its standard output and error through
 * one pipe and collects its exit. The constructor spawns it; WaitForExit then polls the cancel
 * eventfd, the pidfd and the pipe until the child is reaped, the deadline passes or Cancel is
 * called. End stops the group with SIGTERM, then SIGKILL if the grace runs out. All of them go
 * through Reap, whose reaped_ flag keeps later calls from signalling a pid the system may have
 * reused.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/exceptions.h"

extern char** environ;

namespace {

// Without a pidfd the wait looks for the child's exit this often.
constexpr int kReapSliceMs = 50;

void CloseQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Clamped, because poll takes a negative timeout as no limit: a passed deadline gives 0. One 90
// seconds away gives 60000, and the caller's loop then polls again.
int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

// Frees the spawn attributes and file actions however the start ends.
struct TSpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  TSpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

bool IsExecutableFile(const std::string& path, std::string& problem) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    problem = std::strerror(errno);
    return false;
  }
  // A directory can have execute permission too, so access alone would let it through.
  if (!S_ISREG(info.st_mode)) {
    problem = "Not a regular file";
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    problem = std::strerror(errno);
    return false;
  }
  return true;
}

TChildProcess::TChildProcess(const std::string& program,
                             const std::vector<std::string>& environment) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    throw TPlatformError(program + ": " + std::strerror(errno));
  }
  output_fd_ = pipe_ends[0];
  int write_end = pipe_ends[1];
  cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  TSpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lack close-on-exec and so outlive the exec, unlike the pipe's own two
  // descriptors.
  posix_spawn_file_actions_adddup2(&setup.actions, write_end, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end, 2);
  // The server's sockets and files are no business of the child's, even those
  // another thread opens without close-on-exec at this very moment.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Blocked and ignored signals are inherited through exec: without this reset the child could
  // start deaf to the SIGTERM that End sends.
  sigset_t none;
  sigemptyset(&none);
  sigset_t every;
  sigfillset(&every);
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &every);
  // Group 0 makes the child the leader of a new group numbered by its pid, so a kill of -pid_
  // reaches its descendants there but not the server.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                argv.data(), envp.data());
  // While the parent kept this end open, the pipe would never report its end.
  CloseQuietly(write_end);
  if (error != 0) {
    CloseQuietly(output_fd_);
    CloseQuietly(cancel_fd_);
    throw TPlatformError(program + ": " + std::strerror(error));
  }
  pid_ = pid;
  ::fcntl(output_fd_, F_SETFL, O_NONBLOCK);
  // This is -1 where the kernel has no pidfd; the waits then look for the exit in slices of
  // kReapSliceMs.
  process_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

TChildProcess::~TChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    Reap(true);
  }
  CloseQuietly(output_fd_);
  CloseQuietly(process_fd_);
  CloseQuietly(cancel_fd_);
}

void TChildProcess::Cancel() {
  // Set before the write, so that a waiter woken by the eventfd finds it. The eventfd stays
  // readable, so a Cancel that comes before the poll still ends it.
  cancelled_.store(true);
  if (cancel_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(cancel_fd_, &one, sizeof(one));
  }
}

bool TChildProcess::ReadOutput() {
  char block[4096];
  for (;;) {
    const ssize_t count = ::read(output_fd_, block, sizeof(block));
    if (count > 0) {
      // Output past kKeptOutput is still read, but only counted, so that a full pipe does not
      // block the child. With room for 100 bytes, a read of 4096 keeps 100 and adds 3996 to
      // output_cut_.
      const size_t keep = std::min(static_cast<size_t>(count), kKeptOutput - output_.size());
      output_.append(block, keep);
      output_cut_ += count - static_cast<ssize_t>(keep);
      continue;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    // True means the pipe is empty for now but still open; its end or another error gives false.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool TChildProcess::Reap(bool block) {
  if (reaped_) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return false;
  // A failed waitpid counts as reaped too, with no status or signal stored, so that the loops
  // around Reap end.
  reaped_ = true;
  if (result > 0 && WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
  if (result > 0 && WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  return true;
}

// After a false return for the deadline or a Cancel the child still runs, until End or the
// destructor stops it.
bool TChildProcess::WaitForExit(std::chrono::steady_clock::time_point deadline) {
  bool output_open = output_fd_ >= 0;
  while (!reaped_) {
    if (cancelled_.load()) return false;
    pollfd watched[3];
    nfds_t count = 0;
    watched[count++] = {cancel_fd_, POLLIN, 0};
    if (process_fd_ >= 0) watched[count++] = {process_fd_, POLLIN, 0};
    const nfds_t output_slot = count;
    if (output_open) watched[count++] = {output_fd_, POLLIN, 0};
    int timeout = PollTimeout(deadline);
    if (process_fd_ < 0) timeout = std::min(timeout, kReapSliceMs);
    const int ready = ::poll(watched, count, timeout);
    if (ready < 0 && errno != EINTR) break;
    // Once the pipe has ended it is left out of the poll, since its lasting POLLHUP would make
    // every poll return at once.
    if (output_open && (watched[output_slot].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      output_open = ReadOutput();
    }
    // Tried before the deadline is tested, so a child that exits just at the deadline still counts
    // as finished.
    if (Reap(false)) break;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  // What it wrote before it exited; a process it left behind that still
  // holds the pipe is not waited for.
  if (output_fd_ >= 0) ReadOutput();
  return reaped_;
}

void TChildProcess::End(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      Reap(true);
      break;
    }
    if (process_fd_ >= 0) {
      pollfd watched{process_fd_, POLLIN, 0};
      ::poll(&watched, 1, PollTimeout(deadline));
    } else {
      // poll ignores a negative descriptor, so this is a plain sleep of at most kReapSliceMs.
      pollfd none{-1, 0, 0};
      ::poll(&none, 1, std::min(PollTimeout(deadline), kReapSliceMs));
    }
  }
  if (output_fd_ >= 0) ReadOutput();
}
