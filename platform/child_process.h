#ifndef QNT_PLATFORM_CHILD_PROCESS_H_
#define QNT_PLATFORM_CHILD_PROCESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The environment of this process, one "NAME=value" per entry. Read it before
// other threads could change it (none of this program's do).
std::vector<std::string> CurrentEnvironment();

// Whether `path` names a regular file this process may execute; when not,
// `problem` gets the reason (the system's error text).
bool IsExecutableFile(const std::string& path, std::string& problem);

// A program run as a child process, directly, never through a shell: no
// argument but its own name, the given environment, standard input from
// /dev/null, standard output and error into one pipe of which the first
// bytes are kept, and no other descriptor of this process. It runs in a
// process group of its own with every signal at its default action and none
// blocked, whatever this process ignores or blocks, so that ending it ends
// whatever it started too.
//
// Threads: one thread starts, waits for and ends the child; Cancel may be
// called from any other thread meanwhile.
class TChildProcess {
 public:
  // The first bytes of the child's output that are kept; the rest is read and
  // counted, so that the child never blocks on a full pipe.
  static constexpr size_t kKeptOutput = 4096;

  // Starts `program` (a path; no search along PATH) with `environment`
  // ("NAME=value" entries). Raises TPlatformError "<program>: <error text>"
  // when it cannot be started.
  TChildProcess(const std::string& program, const std::vector<std::string>& environment);
  // A child that still runs is killed with its group and reaped.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Collects the output until the child has exited (true) or `deadline` has
  // passed or Cancel was called (false; the child still runs). Blocks in
  // poll(2): no processor time is spent waiting.
  bool WaitForExit(std::chrono::steady_clock::time_point deadline);
  // Ends the child that still runs: SIGTERM to its group, SIGKILL to the
  // group `grace` later if the child has not exited by then, and waits for it.
  void End(std::chrono::milliseconds grace);
  // Makes a WaitForExit under way (or the next one) return false at once. Any
  // thread.
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }

  // Once exited: the exit status (0 to 255), or -1 when a signal ended it.
  int ExitStatus() const { return exit_status_; }
  // Once exited: the signal that ended it, or 0.
  int TermSignal() const { return term_signal_; }
  // The first kKeptOutput bytes of its output, and how many bytes followed.
  const std::string& Output() const { return output_; }
  int64_t OutputCut() const { return output_cut_; }

 private:
  // Reads what the pipe holds now; false once it is at its end.
  bool ReadOutput();
  // Reaps the child if it has exited (without waiting when `block` is false);
  // true once it is reaped.
  bool Reap(bool block);

  int pid_ = -1;
  int output_fd_ = -1;   // the pipe's read end, non-blocking
  int process_fd_ = -1;  // pidfd of the child, or -1 where the kernel has none
  int cancel_fd_ = -1;   // an eventfd that Cancel signals
  std::atomic<bool> cancelled_{false};
  bool reaped_ = false;
  int exit_status_ = -1;
  int term_signal_ = 0;
  std::string output_;
  int64_t output_cut_ = 0;
};

#endif  // QNT_PLATFORM_CHILD_PROCESS_H_
