#ifndef QNT_FTP_STORAGE_QUOTA_H_
#define QNT_FTP_STORAGE_QUOTA_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/exceptions.h"
#include "platform/forwarding_stream.h"

class TRootFolder;

// An upload went past its account's storage quota; the transfer is answered
// 552 "Requested file action aborted. Exceeded storage allocation." and keeps
// the bytes that fit.
QN_DECLARE_ERROR(EQnStorageExceeded, EQnException);

// The storage that one home uses: its bytes and its entries (files and
// folders, each counted once). Measured once by a walk of the home, and kept up
// to date by the server's own uploads, deletes and renames, which are counted
// also while the walk runs. Shared by every account whose home it is.
//
// Threads: any, at once; every figure is an atomic.
class TQnStorageUsage {
 public:
  int64_t Bytes() const { return bytes_.load(); }
  int64_t Files() const { return files_.load(); }
  // Whether the walk has finished: until then the figures hold only the
  // changes made since it began.
  bool Measured() const { return measured_.load(); }
  // A change the server made (negative for a delete).
  void Add(int64_t bytes, int64_t files);
  // The walk's totals, added to the changes made meanwhile.
  void SetMeasured(int64_t bytes, int64_t files);

 private:
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> files_{0};
  std::atomic<bool> measured_{false};
};

// The usage of each home, by the home's FTP path beneath the root, so that
// two accounts with one home share one usage. A home's usage is measured the
// first time it is asked for, by a walk on a thread of its own, so that the
// log-in that asks is not delayed, and again at each Recount.
//
// Threads: ForHome, Find and Recount on any thread, many at once; the walks on
// threads of their own, which Stop (and the destructor) stops and awaits.
class TQnStorageUsages {
 public:
  // Folders deeper than this below a home are not walked (a loop of links).
  static constexpr int kDeepestFolder = 64;

  TQnStorageUsages() = default;
  TQnStorageUsages(const TQnStorageUsages&) = delete;
  TQnStorageUsages& operator=(const TQnStorageUsages&) = delete;
  ~TQnStorageUsages();

  // The usage of the home `home` (its FTP path), opened as `folder`; a home
  // asked for the first time starts its walk of `folder`, which it keeps for
  // the recounts.
  std::shared_ptr<TQnStorageUsage> ForHome(const std::string& home,
                                           std::shared_ptr<const TRootFolder> folder);
  // The usage of `home` when some account asked for it; none otherwise, so
  // that a home no quota counts is never walked.
  std::shared_ptr<TQnStorageUsage> Find(const std::string& home);
  // Measures every home asked for so far anew, one after another on a thread
  // of its own, so that what other programs added or removed is counted; the
  // server's own changes meanwhile count too. A home whose walk runs is walked
  // once more after it. Each new figure is told to OnRecounted.
  void Recount();
  // Stops the walks still running and waits for them; none starts afterwards.
  void Stop();

  // Told, on a walk's thread, the new figures of a home that Recount measured.
  // Set before the first Recount.
  std::function<void(const std::string& home, int64_t bytes, int64_t files)> OnRecounted;

 private:
  struct THome {
    std::shared_ptr<TQnStorageUsage> usage;
    std::shared_ptr<const TRootFolder> folder;
    bool walking = false;  // a walk of it runs
    bool again = false;    // and is to run once more
  };
  // Under mutex_: a thread that walks `homes` in turn, each already walking.
  void StartWalks(std::vector<std::string> homes, bool recount);
  // The body of such a thread.
  void RunWalks(const std::vector<std::string>& homes, bool recount);
  // Under mutex_: awaits the walk threads that have ended.
  void JoinFinished();
  // Adds up the entries beneath `path` of `folder` (relative to it, "" for
  // itself), depth first, until stopping_.
  void Walk(const TRootFolder& folder, const std::string& path, int depth, int64_t& bytes,
            int64_t& files) const;

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::unordered_map<std::string, THome> homes_;   // guarded by mutex_
  std::vector<std::thread> walks_;                 // guarded by mutex_
  std::vector<std::thread::id> finished_;          // guarded by mutex_
};

// A stream in front of an upload's that holds its home's usage to `quota`
// bytes: each write that grows the target counts at once in `usage` (so that
// uploads of one home at the same time share the room left), and a write that
// would take the usage past the quota writes what fits and raises
// EQnStorageExceeded, calling `exceeded` (when given) first, once. `replaced` is the size of the file under the name when
// the upload began, -1 for none: it leaves the count, and a new file adds an
// entry, once the target is under the name (at once for one written in place,
// at EndWriting for one kept apart). A target kept apart that never takes the
// name takes its bytes out of the count again, so that the count always
// matches what the home holds.
//
// Ownership: owns the target; shares the usage. One thread at a time.
class TQnQuotaStream : public TForwardingStream {
 public:
  TQnQuotaStream(std::unique_ptr<TStream> target, std::shared_ptr<TQnStorageUsage> usage,
                 int64_t quota, int64_t replaced, std::function<void()> exceeded = nullptr);
  // Settles the count as EndWriting does, for a target that was never told.
  ~TQnQuotaStream() override;

  int64_t Write(const void* buffer, int64_t count) override;
  // Counts the change of size too.
  void SetSize(int64_t size) override;
  // Raises as the target does, with the count settled all the same.
  void EndWriting(bool complete) override;
  // The target's file, with room up to the quota.
  TFileStream* KernelTarget(int64_t& room) override;
  void KernelWrote() override;

 private:
  // The bytes that may still grow the target.
  int64_t Room() const;
  // Counts the target's growth up to `end`.
  void GrowTo(int64_t end);
  // The target is under the name: the replaced file leaves the count.
  void Land();
  // Once the writing has ended: what the name now holds stays counted.
  void Settle();

  std::shared_ptr<TQnStorageUsage> usage_;
  const int64_t quota_;
  const int64_t replaced_;
  std::function<void()> exceeded_;  // emptied once called
  const int64_t start_;  // the target's size at the start
  int64_t size_;         // the target's size, as counted in the usage
  bool landed_ = false;
  bool settled_ = false;
};

#endif  // QNT_FTP_STORAGE_QUOTA_H_
