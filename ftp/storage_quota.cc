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
  measured_.store(true);
}

TQnStorageUsages::~TQnStorageUsages() {
  stopping_.store(true);
  std::vector<std::thread> walks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    walks.swap(walks_);
  }
  for (std::thread& walk : walks) walk.join();
}

std::shared_ptr<TQnStorageUsage> TQnStorageUsages::ForHome(
    const std::string& home, std::shared_ptr<const TRootFolder> folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [found, added] = usages_.try_emplace(home, nullptr);
  if (!added) return found->second;
  auto usage = std::make_shared<TQnStorageUsage>();
  found->second = usage;
  walks_.emplace_back([this, usage, folder = std::move(folder)] {
    int64_t bytes = 0;
    int64_t files = 0;
    Walk(*folder, "", 0, bytes, files);
    usage->SetMeasured(bytes, files);
  });
  return usage;
}

std::shared_ptr<TQnStorageUsage> TQnStorageUsages::Find(const std::string& home) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = usages_.find(home);
  return found == usages_.end() ? nullptr : found->second;
}

void TQnStorageUsages::Walk(const TRootFolder& folder, const std::string& path, int depth,
                            int64_t& bytes, int64_t& files) const {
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
                               int64_t replaced)
    : target_(std::move(target)),
      usage_(std::move(usage)),
      quota_(quota),
      replaced_(replaced),
      start_(target_->Size()),
      size_(start_) {
  if (target_->Placed()) Land();
}

TQnQuotaStream::~TQnQuotaStream() { Settle(); }

int64_t TQnQuotaStream::Read(void* buffer, int64_t count) { return target_->Read(buffer, count); }

int64_t TQnQuotaStream::Room() const {
  if (quota_ == std::numeric_limits<int64_t>::max()) return quota_;
  return std::max<int64_t>(0, quota_ - usage_->Bytes());
}

void TQnQuotaStream::GrowTo(int64_t end) {
  const int64_t size = std::max(size_, end);
  usage_->Add(size - size_, 0);
  size_ = size;
}

int64_t TQnQuotaStream::Write(const void* buffer, int64_t count) {
  const int64_t position = target_->Position();
  const int64_t growth = std::max<int64_t>(0, position + count - size_);
  const int64_t room = Room();
  const int64_t fits = growth <= room ? count : std::max<int64_t>(0, count - (growth - room));
  const int64_t written = fits > 0 ? target_->Write(buffer, fits) : 0;
  GrowTo(position + written);
  // Exactly what fits stays, as a client that resumes the upload expects.
  if (fits < count && written == fits) {
    throw EQnStorageExceeded("Exceeded storage allocation.");
  }
  return written;
}

int64_t TQnQuotaStream::Seek(int64_t offset, TSeekOrigin origin) {
  return target_->Seek(offset, origin);
}

void TQnQuotaStream::SetSize(int64_t size) {
  // Growing by a size asked in advance would count bytes that never came; the
  // writes count them as they arrive.
  if (size > size_) return;
  target_->SetSize(size);
  usage_->Add(size - size_, 0);
  size_ = size;
}

int64_t TQnQuotaStream::Size() { return target_->Size(); }

void TQnQuotaStream::EndWriting(bool complete) {
  try {
    target_->EndWriting(complete);
  } catch (...) {
    Settle();
    throw;
  }
  Settle();
}

TFileStream* TQnQuotaStream::KernelTarget(int64_t& room) {
  TFileStream* file = target_->KernelTarget(room);
  if (file == nullptr) return nullptr;
  // Bytes over those already there take no room.
  const int64_t free = Room();
  const int64_t over = std::max<int64_t>(0, size_ - target_->Position());
  room = std::min(room, free > std::numeric_limits<int64_t>::max() - over ? free : free + over);
  return file;
}

void TQnQuotaStream::KernelWrote() {
  target_->KernelWrote();
  GrowTo(target_->Position());
}

void TQnQuotaStream::Land() {
  landed_ = true;
  usage_->Add(start_ - std::max<int64_t>(0, replaced_), replaced_ < 0 ? 1 : 0);
}

void TQnQuotaStream::Settle() {
  if (settled_) return;
  settled_ = true;
  if (landed_) return;
  if (target_->Placed()) {
    Land();
  } else {
    // Nothing took the name: the home holds what it held before.
    usage_->Add(start_ - size_, 0);
  }
}
