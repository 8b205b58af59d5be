/*
 * Runs the file and folder calls against a scratch folder and checks both their results and what
 * is left on disk. Creating, removing, renaming and listing report failure by returning false, so
 * the tests compare return values and expect no exceptions. Many steps build on the state left by
 * the step before, so their order matters.
 */
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/scratch_folder.h"

namespace {

TEST(FileExistsTest, TellsFilesFromFolders) {
  TScratchFolder folder;
  WriteBytes(folder / "file", "x");
  std::filesystem::create_directory(folder / "dir");
  std::filesystem::create_symlink(folder / "dir", folder / "link-to-dir");
  // The target of this link does not exist. Links are followed, so it counts as neither file nor
  // folder, while the link to a folder counts as a folder.
  std::filesystem::create_symlink(folder / "gone", folder / "dangling");

  struct Case {
    const char* name;
    bool file;
    bool directory;
  };
  // The last row goes through a plain file as if it were a folder, which must give false like any
  // missing path.
  const Case kCases[] = {
      {"file", true, false},        {"dir", false, true},        {"link-to-dir", false, true},
      {"dangling", false, false},   {"missing", false, false},   {"file/below", false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FileExists(folder / c.name), c.file) << c.name;
    EXPECT_EQ(DirectoryExists(folder / c.name), c.directory) << c.name;
  }
}

TEST(CurrentDirTest, IsTheWorkingDirectory) {
  EXPECT_EQ(GetCurrentDir(), std::filesystem::current_path().string());
}

TEST(FolderCallsTest, CreateAndRemoveOnlyWhatTheyMay) {
  TScratchFolder folder;
  const std::string dir = folder / "new";
  EXPECT_TRUE(CreateDir(dir));
  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_FALSE(CreateDir(dir));                  // exists
  EXPECT_FALSE(CreateDir(folder / "a/b"));       // parent missing

  // The file inside makes the folder non-empty. It has to be deleted before RemoveDir can succeed
  // further down.
  WriteBytes(dir + "/inside", "x");
  EXPECT_FALSE(RemoveDir(dir));                  // not empty
  EXPECT_FALSE(DeleteFile(dir));                 // a folder is no file
  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_TRUE(DeleteFile(dir + "/inside"));
  EXPECT_FALSE(DeleteFile(dir + "/inside"));
  EXPECT_TRUE(RemoveDir(dir));
  EXPECT_FALSE(DirectoryExists(dir));
  EXPECT_FALSE(RemoveDir(dir));
}

TEST(RenameFileTest, NeverReplacesAnExistingTarget) {
  TScratchFolder folder;
  WriteBytes(folder / "a", "A");
  WriteBytes(folder / "b", "B");
  // The rename call of POSIX would replace the target silently, so the refusal has to come from
  // RenameFile. Both contents are read back to show that neither file was touched.
  EXPECT_FALSE(RenameFile(folder / "a", folder / "b"));
  EXPECT_EQ(ReadBytes(folder / "a"), "A");
  EXPECT_EQ(ReadBytes(folder / "b"), "B");

  EXPECT_TRUE(RenameFile(folder / "a", folder / "c"));
  EXPECT_FALSE(FileExists(folder / "a"));
  EXPECT_EQ(ReadBytes(folder / "c"), "A");
  EXPECT_FALSE(RenameFile(folder / "a", folder / "d"));  // source gone

  std::filesystem::create_directory(folder / "dir");
  EXPECT_TRUE(RenameFile(folder / "dir", folder / "moved"));
  EXPECT_TRUE(DirectoryExists(folder / "moved"));
  // The target name is now a folder, and it blocks the rename just as an existing file does.
  EXPECT_FALSE(RenameFile(folder / "c", folder / "moved"));  // nor a folder
}

TEST(ListFolderTest, ListsEveryEntryWithItsDetails) {
  TScratchFolder folder;
  WriteBytes(folder / "five", "12345");
  WriteBytes(folder / ".hidden", "");
  std::filesystem::create_directory(folder / "sub");
  std::filesystem::create_symlink(folder / "gone", folder / "dangling");
  const std::time_t mtime = 1046613909;
  // The file clock may count from another start than the system clock, so the time is converted
  // before it is set.
  std::filesystem::last_write_time(
      folder / "five", std::filesystem::file_time_type::clock::from_sys(
                           std::chrono::system_clock::from_time_t(mtime)));

  // The old entry shows that ListFolder replaces the content of the vector: if it were kept, the
  // count would be 7.
  std::vector<TFolderEntry> entries{TFolderEntry{"stale"}};
  ASSERT_TRUE(ListFolder(folder.Path(), entries));
  std::map<std::string, TFolderEntry> by_name;
  for (const TFolderEntry& entry : entries) by_name[entry.name] = entry;
  // The six are ".", "..", "five", ".hidden", "sub" and "dangling". The counts are checked before
  // the lookups because the map's index operator would add an empty entry for a missing name.
  ASSERT_EQ(entries.size(), 6u) << "with . and ..";
  ASSERT_EQ(by_name.size(), 6u);

  EXPECT_TRUE(by_name["."].is_directory);
  EXPECT_TRUE(by_name[".."].is_directory);
  EXPECT_TRUE(by_name["sub"].is_directory);
  EXPECT_FALSE(by_name["five"].is_directory);
  EXPECT_EQ(by_name["five"].size, 5);
  // Entries carry local time as a day count, so the expected value goes through the same
  // conversion.
  EXPECT_EQ(by_name["five"].last_write_time, FileTimeToLocalDateTime(mtime));
  EXPECT_EQ(by_name[".hidden"].size, 0);
  EXPECT_FALSE(by_name["dangling"].is_directory);  // listed as the link itself
}

TEST(ListFolderTest, FailsForWhatIsNoReadableFolder) {
  TScratchFolder folder;
  WriteBytes(folder / "file", "x");
  std::vector<TFolderEntry> entries{TFolderEntry{"stale"}};
  EXPECT_FALSE(ListFolder(folder / "missing", entries));
  // A failed listing also clears the vector, so no old entries can be taken for a result.
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(ListFolder(folder / "file", entries));
}

}  // namespace
