/*
 * Checks the running count of bytes and entries that a home holds, and the stream that charges an
 * upload to that count and throws once the quota is reached. Some tests let a walk measure a real
 * temporary folder. Others call SetMeasured first, so that the room left is known exactly. Streams
 * that share one usage object share its room, and the count has to agree with the disk however an
 * upload ends. A usage measured by a walk must be waited for before its totals are compared.
 */
#include "ftp/storage_quota.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_stream.h"
#include "platform/memory_stream.h"
#include "platform/root_folder.h"

namespace {

namespace fs = std::filesystem;

class StorageQuotaTest : public ::testing::Test {
 protected:
  StorageQuotaTest() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string. If it
    // fails, folder_ stays empty and the destructor removes nothing.
    std::string pattern = (fs::temp_directory_path() / "qnt-quota-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~StorageQuotaTest() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  // Creates or overwrites a file of exactly `size` bytes. The parent folder must exist already,
  // since ofstream does not create folders.
  void File(const std::string& name, size_t size) {
    std::ofstream(folder_ / name, std::ios::binary) << std::string(size, 'x');
  }
  // Waits, bounded, for the walk of `usage` to end.
  static bool Measured(const TQnStorageUsage& usage) {
    // At most 500 sleeps of 10 ms, about five seconds. The state is asked once more after the
    // loop, so a walk that ends during the last sleep still counts.
    for (int i = 0; i < 500 && !usage.Measured(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return usage.Measured();
  }
  fs::path folder_;
};

TEST_F(StorageQuotaTest, AHomeIsMeasuredOnceAndSharedByItsAccounts) {
  fs::create_directories(folder_ / "a" / "b");
  File("one", 1000);
  File("a/two", 200);
  File("a/b/three", 30);
  auto home = std::make_shared<const TRootFolder>(folder_.string());
  TQnStorageUsages usages;
  const auto first = usages.ForHome("/home", home);
  first->Add(5, 1);  // an upload while the walk runs counts too
  ASSERT_TRUE(Measured(*first));
  // 1000 + 200 + 30 bytes found by the walk, plus the 5 added by hand.
  EXPECT_EQ(first->Bytes(), 1235);
  EXPECT_EQ(first->Files(), 6);  // three files, two folders, the upload
  // The pointers are compared, not the totals: both accounts must charge the very same object.
  EXPECT_EQ(usages.ForHome("/home", home), first) << "a second account of the home";
  EXPECT_NE(usages.ForHome("/other", home), first);
}

TEST_F(StorageQuotaTest, AnUploadPastTheQuotaKeepsExactlyWhatFits) {
  auto usage = std::make_shared<TQnStorageUsage>();
  usage->SetMeasured(900, 1);
  // The home starts with 900 of its 1000 bytes used. The last argument is the size of the file
  // already under the name, or -1 when there is none.
  TQnQuotaStream stream(std::make_unique<TMemoryStream>(), usage, 1000, -1);
  const std::string block(60, 'y');
  EXPECT_EQ(stream.Write(block.data(), 60), 60);
  // The first block left room for 40 bytes. This one stores those 40 and then throws, so the
  // stream ends at 60 + 40 = 100 bytes and the home at 1000.
  EXPECT_THROW(stream.Write(block.data(), 60), EQnStorageExceeded);
  EXPECT_EQ(stream.Size(), 100);
  EXPECT_EQ(usage->Bytes(), 1000);
  // Rewriting bytes already there takes no room; a cut gives room back.
  stream.SetPosition(0);
  // Bytes 0 to 59 lie inside the 100 already stored, so the full home does not refuse them.
  // Cutting the stream from 100 to 40 bytes then gives back 60, which leaves 940.
  EXPECT_EQ(stream.Write(block.data(), 60), 60);
  stream.SetSize(40);
  EXPECT_EQ(usage->Bytes(), 940);
}

TEST_F(StorageQuotaTest, UploadsOfOneHomeAtOnceShareTheRoomLeft) {
  auto usage = std::make_shared<TQnStorageUsage>();
  usage->SetMeasured(0, 0);
  TQnQuotaStream a(std::make_unique<TMemoryStream>(), usage, 100, -1);
  TQnQuotaStream b(std::make_unique<TMemoryStream>(), usage, 100, -1);
  const std::string block(70, 'z');
  EXPECT_EQ(a.Write(block.data(), 70), 70);
  // The first stream took 70 of the 100 bytes, so the second stores 30 before it throws.
  EXPECT_THROW(b.Write(block.data(), 70), EQnStorageExceeded);
  EXPECT_EQ(a.Size() + b.Size(), 100);
}

// What the walk of a fresh count finds in `folder` now: what the home holds.
int64_t BytesOnDisk(const fs::path& folder) {
  int64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += static_cast<int64_t>(entry.file_size());
  }
  return bytes;
}

int64_t EntriesOnDisk(const fs::path& folder) {
  // Folders are counted as well as files, as TQnStorageUsage::Files does.
  return std::distance(fs::recursive_directory_iterator(folder),
                       fs::recursive_directory_iterator());
}

// Every outcome of an upload kept apart until complete leaves the count equal
// to what the home holds: a failed one never took the name, and a replacing
// one gives back the old file's bytes only once it took its place.
TEST_F(StorageQuotaTest, AnUploadKeptApartCountsWhatTheNameHoldsAfterEveryOutcome) {
  enum TOpen { kNew, kReplace, kAppend };
  struct Case {
    TRootUploads uploads;
    TOpen open;
    bool complete;
    bool cut_by_quota;
  };
  const Case kCases[] = {
      {TRootUploads::kAtomic, kNew, true, false},
      {TRootUploads::kAtomic, kNew, false, false},
      {TRootUploads::kAtomic, kNew, false, true},
      {TRootUploads::kAtomic, kReplace, true, false},
      {TRootUploads::kAtomic, kReplace, false, false},
      {TRootUploads::kAtomic, kReplace, false, true},
      {TRootUploads::kAtomic, kAppend, true, false},
      {TRootUploads::kAtomic, kAppend, false, true},
      {TRootUploads::kAtomicKeepNew, kNew, false, false},  // what arrived is kept
      {TRootUploads::kAtomicKeepNew, kNew, false, true},
      {TRootUploads::kAtomicKeepNew, kReplace, false, true},
      {TRootUploads::kAtomicKeepNew, kAppend, false, false},
      {TRootUploads::kInPlace, kReplace, false, true},
      {TRootUploads::kInPlace, kAppend, true, false},
  };
  const std::string block(1000, 'n');
  for (const Case& c : kCases) {
    const std::string what = "uploads " + std::to_string(static_cast<int>(c.uploads)) +
                             ", open " + std::to_string(c.open) + ", complete " +
                             std::to_string(c.complete) + ", cut " + std::to_string(c.cut_by_quota);
    // Each case starts from a freshly built folder, so that nothing an earlier outcome left behind
    // enters the count.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    File("other", 100);
    if (c.open != kNew) File("file", 500);
    TRootFolder home(folder_.string());
    home.SetUploads(c.uploads);
    auto usage = std::make_shared<TQnStorageUsage>();
    // The starting count is 100 bytes in one entry for a new upload, and 600 bytes in two entries
    // when "file" exists.
    usage->SetMeasured(BytesOnDisk(folder_), EntriesOnDisk(folder_));
    const int64_t replaced = c.open == kNew ? -1 : 500;
    {
      // A quota of 1000 cuts the 1000-byte block in every case, since "other" alone holds 100
      // bytes. A quota of 10000 never does.
      TQnQuotaStream stream(c.open == kAppend ? home.OpenWrite("file", "file")
                                              : home.Create("file", "file"),
                            usage, c.cut_by_quota ? 1000 : 10000, replaced);
      // Without this seek the block would be written over the old 500 bytes instead of after them.
      if (c.open == kAppend) stream.Seek(0, TSeekOrigin::soEnd);
      try {
        stream.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
        EXPECT_FALSE(c.cut_by_quota) << what;
      } catch (const EQnStorageExceeded&) {
        EXPECT_TRUE(c.cut_by_quota) << what;
      }
      // Reached after a cut as well, and each cut case passes false here. The block then destroys
      // the stream before the folder is compared with the count.
      stream.EndWriting(c.complete);
    }
    // A completed atomic replacement ends at 100 + 1000 = 1100 bytes, while a failed one under
    // kAtomic stays at 100 + 500 = 600.
    EXPECT_EQ(usage->Bytes(), BytesOnDisk(folder_)) << what;
    EXPECT_EQ(usage->Files(), EntriesOnDisk(folder_)) << what;
  }
}

TEST_F(StorageQuotaTest, BytesTheKernelWritesAreBoundByTheRoomAndCounted) {
  File("file", 50);
  auto usage = std::make_shared<TQnStorageUsage>();
  usage->SetMeasured(900, 1);
  TQnQuotaStream stream(
      std::make_unique<TFileStream>((folder_ / "file").string(), TFileMode::fmOpenWrite,
                                    TShareMode::fmShareExclusive),
      usage, 1000, 50);
  int64_t room = 0;
  // Hands out the underlying file for direct writing and sets `room` to the bytes that may go into
  // it from the current position: 100 free in the quota plus the 50 written over.
  TFileStream* file = stream.KernelTarget(room);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(room, 150) << "the 50 bytes there are written over at no cost";
  const std::string block(150, 'k');
  file->WriteBuffer(block.data(), 150);  // as the kernel would
  // The write above went past the quota stream, so the count learns of it only here. The file grew
  // from 50 to 150 bytes, which takes the home from 900 to 1000.
  stream.KernelWrote();
  EXPECT_EQ(usage->Bytes(), 1000);
  stream.KernelTarget(room);
  EXPECT_EQ(room, 0);
  EXPECT_THROW(stream.Write(block.data(), 1), EQnStorageExceeded);
}

TEST_F(StorageQuotaTest, ARecountSeesWhatOtherProgramsChanged) {
  File("kept", 100);
  File("removed", 20);
  auto home = std::make_shared<const TRootFolder>(folder_.string());
  TQnStorageUsages usages;
  std::mutex mutex;
  std::vector<std::string> told;
  // The lock is needed because the handler can add to `told` while the test thread is polling it.
  usages.OnRecounted = [&](const std::string& path, int64_t, int64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    told.push_back(path);
  };
  const auto usage = usages.ForHome("/home", home);
  // The first walk must be over before the folder changes, or it could miss "removed" and never
  // show 120 bytes.
  ASSERT_TRUE(Measured(*usage));
  EXPECT_EQ(usage->Bytes(), 120);
  fs::remove(folder_ / "removed");
  fs::create_directories(folder_ / "added");
  File("added/new", 3000);
  usages.Recount();
  usages.Recount();  // asked again while the first runs: walked once more, never twice at once
  const auto recounted = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    // The expected 3100 bytes are the 100 of "kept" and the 3000 of "added/new". The three entries
    // checked later are those two files and the folder "added".
    return !told.empty() && usage->Bytes() == 3100;
  };
  for (int i = 0; i < 500 && !recounted(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The handler refers to `mutex` and `told`, which are destroyed before `usages` because they
  // were declared after it. Stopping first also lets the last check read `told` without the lock.
  usages.Stop();
  EXPECT_EQ(usage->Bytes(), 3100);
  EXPECT_EQ(usage->Files(), 3);
  EXPECT_EQ(told.front(), "/home");
}

}  // namespace
