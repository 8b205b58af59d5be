/*
 * Counts the bytes and entries each home holds and keeps uploads within a quota. ForHome creates a
 * home's usage and starts a thread that walks its folders; the totals found are merged into the
 * same counters that running uploads change. TQnQuotaStream wraps an upload's target, adds growth
 * to the usage as it is written, and corrects the count once it is known whether the file took its
 * name. The table of homes and the lists of threads share mutex_, which is not held while folders
 * are read.
 */
#include "ftp/storage_quota.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/root_folder.h"

void TQnStorageUsage::Add(int64_t bytes, int64_t files) {
  bytes_.fetch_add(bytes);
  files_.fetch_add(files);
}

void TQnStorageUsage::SetMeasured(int64_t bytes, int64_t files) {
  Add(bytes, files);
  // Set after the totals are added, so whoever sees Measured() true also sees them in the figures.
  measured_.store(true);
}

TQnStorageUsages::~TQnStorageUsages() { Stop(); }

void TQnStorageUsages::Stop() {
  stopping_.store(true);
  std::vector<std::thread> walks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are taken out under the lock but joined without it: a walk needs mutex_ to
    // finish, so joining while holding it would deadlock.
    walks.swap(walks_);
  }
  for (std::thread& walk : walks) walk.join();
}

std::shared_ptr<TQnStorageUsage> TQnStorageUsages::ForHome(
    const std::string& home, std::shared_ptr<const TRootFolder> folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [found, added] = homes_.try_emplace(home);
  // The home keeps the folder it was first opened with; the one passed now is dropped.
  if (!added) return found->second.usage;
  found->second.usage = std::make_shared<TQnStorageUsage>();
  found->second.folder = std::move(folder);
  found->second.walking = true;
  StartWalks({home}, false);
  return found->second.usage;
}

std::shared_ptr<TQnStorageUsage> TQnStorageUsages::Find(const std::string& home) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = homes_.find(home);
  return found == homes_.end() ? nullptr : found->second.usage;
}

void TQnStorageUsages::Recount() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> homes;
  for (auto& [home, record] : homes_) {
    // Two walks of one home at once would each add their findings.
    if (record.walking) {
      record.again = true;
      continue;
    }
    record.walking = true;
    homes.push_back(home);
  }
  if (!homes.empty()) StartWalks(std::move(homes), true);
}

void TQnStorageUsages::StartWalks(std::vector<std::string> homes, bool recount) {
  JoinFinished();
  // Tested under mutex_, which Stop takes after setting the flag: a thread is either in walks_ for
  // Stop to join or is not started.
  if (stopping_.load()) return;
  // The caller holds mutex_, so the new thread cannot report its end before it stands in walks_.
  walks_.emplace_back([this, homes = std::move(homes), recount] {
    RunWalks(homes, recount);
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.push_back(std::this_thread::get_id());
  });
}

void TQnStorageUsages::RunWalks(const std::vector<std::string>& homes, bool recount) {
  for (const std::string& home : homes) {
    // A first measurement starts with `again` false and adds its totals to the changes so far;
    // each further pass has it true and corrects an existing figure.
    for (bool again = recount; !stopping_.load(); again = true) {
      std::shared_ptr<TQnStorageUsage> usage;
      std::shared_ptr<const TRootFolder> folder;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        THome& record = homes_.at(home);
        usage = record.usage;
        folder = record.folder;
        // Cleared before the walk starts, so a Recount that arrives during it sets the flag anew
        // and gets another pass.
        record.again = false;
      }
      // What the walk finds replaces what was counted when it began; the
      // changes counted since stay added.
      const int64_t counted_bytes = again ? usage->Bytes() : 0;
      const int64_t counted_files = again ? usage->Files() : 0;
      int64_t bytes = 0;
      int64_t files = 0;
      Walk(*folder, "", 0, bytes, files);
      // A walk cut short has partial totals, which must not reach the usage.
      if (stopping_.load()) return;
      // With 1000 bytes counted at the start, 900 found and 50 added meanwhile, this adds -100 to
      // 1050 and leaves 950.
      usage->SetMeasured(bytes - counted_bytes, files - counted_files);
      if (again && OnRecounted) OnRecounted(home, usage->Bytes(), usage->Files());
      std::lock_guard<std::mutex> lock(mutex_);
      THome& record = homes_.at(home);
      // Testing `again` and clearing `walking` under one lock keeps a Recount from leaving its
      // request with a walk that is about to end.
      if (!record.again) {
        record.walking = false;
        break;
      }
    }
  }
}

void TQnStorageUsages::JoinFinished() {
  for (const std::thread::id id : finished_) {
    const auto walk = std::find_if(walks_.begin(), walks_.end(),
                                   [id](const std::thread& t) { return t.get_id() == id; });
    // A thread that said it ended touches nothing guarded any more.
    if (walk == walks_.end()) continue;
    walk->join();
    // Erased after the join, since destroying a std::thread that is still joinable terminates the
    // program.
    walks_.erase(walk);
  }
  finished_.clear();
}

void TQnStorageUsages::Walk(const TRootFolder& folder, const std::string& path, int depth,
                            int64_t& bytes, int64_t& files) const {
  // The home is depth 0. A folder beyond the limit is still counted as an entry by its parent, but
  // its contents are not.
  if (depth > kDeepestFolder) return;
  std::unique_ptr<TRootFolderListing> listing = folder.OpenListing(path);
  if (!listing) return;
  TRootEntry entry;
  while (!stopping_.load() && listing->Next(entry)) {
    if (entry.name == "." || entry.name == "..") continue;
    ++files;
    if (entry.is_folder) {
      Walk(folder, path.empty() ? entry.name : path + "/" + entry.name, depth + 1, bytes,
           files);
    } else {
      bytes += entry.size;
    }
  }
}

TQnQuotaStream::TQnQuotaStream(std::unique_ptr<TStream> target,
                               std::shared_ptr<TQnStorageUsage> usage, int64_t quota,
                               int64_t replaced, std::function<void()> exceeded)
    : TForwardingStream(std::move(target)),
      usage_(std::move(usage)),
      quota_(quota),
      replaced_(replaced),
      exceeded_(std::move(exceeded)),
      start_(Target().Size()),
      size_(start_) {
  if (Target().Placed()) Land();
}

// Runs before the base class lets go of the target, which Settle still has to ask.
TQnQuotaStream::~TQnQuotaStream() { Settle(); }

int64_t TQnQuotaStream::Room() const {
  // The largest value means no limit, so the usage does not reduce it.
  if (quota_ == std::numeric_limits<int64_t>::max()) return quota_;
  return std::max<int64_t>(0, quota_ - usage_->Bytes());
}

void TQnQuotaStream::GrowTo(int64_t end) {
  const int64_t size = std::max(size_, end);
  usage_->Add(size - size_, 0);
  size_ = size;
}

int64_t TQnQuotaStream::Write(const void* buffer, int64_t count) {
  const int64_t position = Target().Position();
  const int64_t growth = std::max<int64_t>(0, position + count - size_);
  const int64_t room = Room();
  // Overwriting is free; growth is what costs. With size 120, position 100, count 50 and room 10,
  // growth is 30, so 20 bytes are cut and 30 written, ending at 130.
  const int64_t fits = growth <= room ? count : std::max<int64_t>(0, count - (growth - room));
  const int64_t written = fits > 0 ? Target().Write(buffer, fits) : 0;
  GrowTo(position + written);
  // Exactly what fits stays, as a client that resumes the upload expects.
  if (fits < count && written == fits) {
    // Emptied before the call, so a later write that fails the same way does not call it again.
    if (exceeded_) std::exchange(exceeded_, nullptr)();
    throw EQnStorageExceeded("Exceeded storage allocation.");
  }
  return written;
}

void TQnQuotaStream::SetSize(int64_t size) {
  // Growing by a size asked in advance would count bytes that never came; the
  // writes count them as they arrive.
  if (size > size_) return;
  // The target shrinks first; if it raises, the count stays as it was.
  Target().SetSize(size);
  usage_->Add(size - size_, 0);
  size_ = size;
}

void TQnQuotaStream::EndWriting(bool complete) {
  try {
    Target().EndWriting(complete);
  } catch (...) {
    Settle();
    throw;
  }
  Settle();
}

TFileStream* TQnQuotaStream::KernelTarget(int64_t& room) {
  TFileStream* file = Target().KernelTarget(room);
  if (file == nullptr) return nullptr;
  // Bytes over those already there take no room.
  const int64_t free = Room();
  const int64_t over = std::max<int64_t>(0, size_ - Target().Position());
  // With size 1000, position 400 and 100 bytes free, 600 bytes overwrite and 100 grow, giving 700.
  // The comparison avoids overflow when there is no limit, and the target's own bound still
  // applies.
  room = std::min(room, free > std::numeric_limits<int64_t>::max() - over ? free : free + over);
  return file;
}

void TQnQuotaStream::KernelWrote() {
  Target().KernelWrote();
  // These bytes did not pass through Write, so the growth is read from the target's position.
  GrowTo(Target().Position());
}

void TQnQuotaStream::Land() {
  landed_ = true;
  // Replacing 300 bytes with a new target of 500 adds 500 during the writes and -300 here, a net
  // 200. Continuing a 300-byte file in place adds 0.
  usage_->Add(start_ - std::max<int64_t>(0, replaced_), replaced_ < 0 ? 1 : 0);
}

void TQnQuotaStream::Settle() {
  // EndWriting and the destructor both come here; a second correction would count the change
  // twice.
  if (settled_) return;
  settled_ = true;
  if (landed_) return;
  if (Target().Placed()) {
    Land();
  } else {
    // Nothing took the name: the home holds what it held before.
    usage_->Add(start_ - size_, 0);
  }
}
