#include "ftp/storage_quota.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/memory_stream.h"
#include "platform/root_folder.h"

namespace {

namespace fs = std::filesystem;

class StorageQuotaTest : public ::testing::Test {
 protected:
  StorageQuotaTest() {
    std::string pattern = (fs::temp_directory_path() / "qnt-quota-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~StorageQuotaTest() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  void File(const std::string& name, size_t size) {
    std::ofstream(folder_ / name, std::ios::binary) << std::string(size, 'x');
  }
  // Waits, bounded, for the walk of `usage` to end.
  static bool Measured(const TQnStorageUsage& usage) {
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
  EXPECT_EQ(first->Bytes(), 1235);
  EXPECT_EQ(first->Files(), 6);  // three files, two folders, the upload
  EXPECT_EQ(usages.ForHome("/home", home), first) << "a second account of the home";
  EXPECT_NE(usages.ForHome("/other", home), first);
}

TEST_F(StorageQuotaTest, AnUploadPastTheQuotaKeepsExactlyWhatFits) {
  auto usage = std::make_shared<TQnStorageUsage>();
  usage->SetMeasured(900, 1);
  TQnQuotaStream stream(std::make_unique<TMemoryStream>(), usage, 1000);
  const std::string block(60, 'y');
  EXPECT_EQ(stream.Write(block.data(), 60), 60);
  EXPECT_THROW(stream.Write(block.data(), 60), EQnStorageExceeded);
  EXPECT_EQ(stream.Size(), 100);
  EXPECT_EQ(usage->Bytes(), 1000);
  // Rewriting bytes already there takes no room; a cut gives room back.
  stream.SetPosition(0);
  EXPECT_EQ(stream.Write(block.data(), 60), 60);
  stream.SetSize(40);
  EXPECT_EQ(usage->Bytes(), 940);
}

TEST_F(StorageQuotaTest, UploadsOfOneHomeAtOnceShareTheRoomLeft) {
  auto usage = std::make_shared<TQnStorageUsage>();
  usage->SetMeasured(0, 0);
  TQnQuotaStream a(std::make_unique<TMemoryStream>(), usage, 100);
  TQnQuotaStream b(std::make_unique<TMemoryStream>(), usage, 100);
  const std::string block(70, 'z');
  EXPECT_EQ(a.Write(block.data(), 70), 70);
  EXPECT_THROW(b.Write(block.data(), 70), EQnStorageExceeded);
  EXPECT_EQ(a.Size() + b.Size(), 100);
}

}  // namespace
