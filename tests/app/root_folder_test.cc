/*
 * Checks that TRootFolder confines file operations to one root folder, and how it opens, creates,
 * lists, renames and deletes there. RootFolderTest builds a small tree with links leading inside
 * and outside, and runs its tests once for each way of resolving paths; NewFileTest starts from an
 * empty root and also varies the way a new file is made. The tests act through TRootFolder but set
 * up and verify the disk through std::filesystem, ReadFile and WriteFile, so a wrong result cannot
 * hide behind the class under test. Streams hold their file until they are destroyed, so many
 * steps depend on when a stream goes out of scope.
 */
#include "platform/root_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "platform/exceptions.h"
#include "tests/app/temp_folder.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// base/root is the root; base/outside holds what no operation may reach.
// root: a.txt ("hello"), sub/b.txt, empty/, links to places inside and outside.
class RootFolderTest : public ::testing::TestWithParam<TRootResolution> {
 protected:
  // Builds the tree before opening the root, since TRootFolder fails on a root that does not
  // exist. The links cover a relative and an absolute way out, and a folder and a file reached
  // inside.
  void SetUp() override {
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/empty");
    fs::create_directories(outside_ + "/dir");
    WriteFile(root_ + "/a.txt", "hello");
    WriteFile(root_ + "/sub/b.txt", "bee");
    WriteFile(outside_ + "/secret.txt", "secret content, longer than any link");
    // A relative target is resolved from the folder holding the link, so this one climbs from root
    // to base and down into outside.
    fs::create_symlink("../outside/secret.txt", root_ + "/out_file");
    fs::create_symlink(outside_, root_ + "/out_dir");  // absolute
    fs::create_symlink("sub", root_ + "/in_dir");
    fs::create_symlink("sub/../a.txt", root_ + "/in_file");
    folder_ = std::make_unique<TRootFolder>(root_, GetParam());
  }

  // True where links that stay inside the root are followed; tests use it as the expected value
  // wherever the two resolutions differ.
  bool Beneath() const { return GetParam() == TRootResolution::kBeneath; }

  // Nothing outside the root changed.
  void ExpectOutsideUntouched() {
    // Checks content, names and the inner folder separately: a write through a link would change
    // the first, a created or renamed file the second, and a removed or filled dir the last two.
    EXPECT_EQ(ReadFile(outside_ + "/secret.txt"), "secret content, longer than any link");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir", "secret.txt"}));
    EXPECT_TRUE(fs::is_empty(outside_ + "/dir"));
  }

  // Declared first, so it is destroyed last, after folder_ has let go of the root.
  TTempFolder base_;
  std::string root_, outside_;
  std::unique_ptr<TRootFolder> folder_;
};

TEST_P(RootFolderTest, TellsFoldersFromFiles) {
  struct Case {
    const char* path;
    bool folder;
    bool file;
  };
  // The empty path is the root itself. Dots are judged by where they lead: sub/../a.txt stays
  // inside and is found, while sub/../../outside/secret.txt climbs one level too far and is
  // neither folder nor file.
  const Case kCases[] = {
      {"", true, false},           {"sub", true, false},      {"sub/b.txt", false, true},
      {"a.txt", false, true},      {"missing", false, false}, {"sub/../a.txt", false, true},
      {"..", false, false},        {"../outside", false, false},
      {"../outside/secret.txt", false, false},
      {"sub/../../outside/secret.txt", false, false},
      {"out_file", false, false},  {"out_dir", false, false}, {"out_dir/secret.txt", false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(folder_->DirectoryExists(c.path), c.folder) << c.path;
    EXPECT_EQ(folder_->FileExists(c.path), c.file) << c.path;
  }
  // Links that stay inside are followed by the kernel resolution only.
  EXPECT_EQ(folder_->DirectoryExists("in_dir"), Beneath());
  EXPECT_EQ(folder_->FileExists("in_dir/b.txt"), Beneath());
  // The target, sub/../a.txt, holds a dot-dot of its own, so this also covers climbing inside a
  // link without leaving the root.
  EXPECT_EQ(folder_->FileExists("in_file"), Beneath());
}

TEST_P(RootFolderTest, NoOperationReachesOutsideThroughLinksOrDotDot) {
  EXPECT_FALSE(folder_->CreateDir("out_dir/new"));
  EXPECT_FALSE(folder_->CreateDir("../outside/new"));
  EXPECT_FALSE(folder_->RemoveDir("out_dir/dir"));
  EXPECT_FALSE(folder_->RemoveDir("../outside/dir"));
  EXPECT_FALSE(folder_->DeleteFile("out_dir/secret.txt"));
  EXPECT_FALSE(folder_->DeleteFile("../outside/secret.txt"));
  // Renames are tried in both directions, since either the source or the target can be the path
  // that leads out.
  EXPECT_FALSE(folder_->RenameFile("out_dir/secret.txt", "stolen.txt"));
  EXPECT_FALSE(folder_->RenameFile("a.txt", "out_dir/a.txt"));
  EXPECT_FALSE(folder_->RenameFile("a.txt", "../outside/a.txt"));
  EXPECT_TRUE(folder_->ListFolder("out_dir").empty());
  EXPECT_TRUE(folder_->ListFolder("..").empty());
  EXPECT_THROW(folder_->OpenRead("out_file", "x"), EFOpenError);
  EXPECT_THROW(folder_->OpenRead("out_dir/secret.txt", "x"), EFOpenError);
  EXPECT_THROW(folder_->OpenWrite("out_file", "x"), EFOpenError);
  // A create that followed this link would empty secret.txt, which the content check at the end
  // would show.
  EXPECT_THROW(folder_->Create("out_file", "x"), EFCreateError);
  EXPECT_THROW(folder_->Create("out_dir/new.txt", "x"), EFCreateError);
  EXPECT_THROW(folder_->CreateNew("../outside/new.txt", "x"), EFCreateError);
  ExpectOutsideUntouched();
  // The refused renames must also leave their source in place and whole.
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello");
}

// The message is the one for a missing file, so a client cannot tell from it that something exists
// outside. It quotes the second argument, the name to show, not the path that was opened.
TEST_P(RootFolderTest, AnEscapeReadsAsAMissingName) {
  try {
    folder_->OpenRead("out_file", "/srv/out_file");
    FAIL() << "opened a file outside the root";
  } catch (const EFOpenError& error) {
    EXPECT_STREQ(error.what(), "Cannot open file \"/srv/out_file\". No such file or directory");
  }
}

// A NUL ends a name for the system; a path with one is never cut there.
TEST_P(RootFolderTest, ANameWithANulNamesNothing) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal, NUL included; a plain C string would stop at it and name
  // the real a.txt.
  const std::string file = "a.txt\0b"s;
  const std::string folder = "sub\0x"s;
  EXPECT_FALSE(folder_->FileExists(file));
  EXPECT_FALSE(folder_->DirectoryExists(folder));
  // The size is -1 for a name that leads to no file; a path cut at the NUL would give 5.
  EXPECT_EQ(folder_->FileSize(file), -1);
  EXPECT_TRUE(folder_->ListFolder(folder).empty());
  EXPECT_FALSE(folder_->DeleteFile(file));
  EXPECT_FALSE(folder_->RemoveDir(folder));
  EXPECT_FALSE(folder_->CreateDir("new\0x"s));
  EXPECT_FALSE(folder_->RenameFile(file, "c.txt"));
  EXPECT_FALSE(folder_->RenameFile("a.txt", "c.txt\0d"s));
  EXPECT_THROW(folder_->OpenRead(file, "f"), EFOpenError);
  EXPECT_THROW(folder_->OpenWrite(file, "f"), EFOpenError);
  EXPECT_THROW(folder_->Create(file, "f"), EFCreateError);
  EXPECT_THROW(folder_->CreateNew("sub/n\0x"s, "f"), EFCreateError);
  // Here the NUL sits in the middle: cut there, the path would name the folder sub; with the NUL
  // dropped, it would name b.txt and empty it.
  EXPECT_THROW(folder_->Create("sub\0/b.txt"s, "f"), EFCreateError);
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello");
  EXPECT_EQ(ReadFile(root_ + "/sub/b.txt"), "bee");
  // These three names are what the calls above would have made had they cut their paths at the
  // NUL.
  EXPECT_FALSE(fs::exists(root_ + "/new"));
  EXPECT_FALSE(fs::exists(root_ + "/c.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/sub/n"));
}

TEST_P(RootFolderTest, DeletingALinkRemovesOnlyTheLink) {
  EXPECT_TRUE(folder_->DeleteFile("out_file"));
  // Asks about the link itself; fs::exists would follow it and answer for the target.
  EXPECT_FALSE(fs::is_symlink(root_ + "/out_file"));
  ExpectOutsideUntouched();
}

TEST_P(RootFolderTest, ListsEveryEntryWithItsData) {
  fs::create_symlink("missing", root_ + "/dangling");
  const std::vector<TRootEntry> entries = folder_->ListFolder("");
  // Gives a pointer into entries, or null for a name that is not listed. The ASSERT checks below
  // stop the test before a null is dereferenced.
  auto find = [&](const std::string& name) -> const TRootEntry* {
    for (const TRootEntry& entry : entries) {
      if (entry.name == name) return &entry;
    }
    return nullptr;
  };
  // . .. a.txt sub empty, and the two links inside where they are followed
  EXPECT_EQ(entries.size(), Beneath() ? 7u : 5u);
  ASSERT_NE(find("."), nullptr);
  ASSERT_NE(find(".."), nullptr);
  EXPECT_TRUE(find("..")->is_folder);
  // The root's parent lies outside: ".." shows the root's own data.
  EXPECT_EQ(find("..")->last_write, find(".")->last_write);
  ASSERT_NE(find("a.txt"), nullptr);
  // The size of "hello"; for in_file below, the same 5 shows that a followed link reports its
  // target's size, not its own.
  EXPECT_EQ(find("a.txt")->size, 5);
  EXPECT_FALSE(find("a.txt")->is_folder);
  EXPECT_GT(find("a.txt")->last_write, 0);
  EXPECT_TRUE(find("sub")->is_folder);
  // A link names what it leads to, where it is followed to something inside.
  // Any other names nothing: listed, it would only lead a client into an error
  // (a mirror that fetches every name fails on it).
  for (const char* name : {"out_file", "out_dir", "dangling"}) {
    EXPECT_EQ(find(name), nullptr) << name;
  }
  if (Beneath()) {
    ASSERT_NE(find("in_dir"), nullptr);
    EXPECT_TRUE(find("in_dir")->is_folder);
    ASSERT_NE(find("in_file"), nullptr);
    EXPECT_EQ(find("in_file")->size, 5);
  } else {
    EXPECT_EQ(find("in_dir"), nullptr);
    EXPECT_EQ(find("in_file"), nullptr);
  }

  // Sorted before comparing, so the test does not depend on the order of the listing.
  std::vector<std::string> sub_names;
  for (const TRootEntry& entry : folder_->ListFolder("sub")) sub_names.push_back(entry.name);
  std::sort(sub_names.begin(), sub_names.end());
  EXPECT_EQ(sub_names, (std::vector<std::string>{".", "..", "b.txt"}));
  EXPECT_TRUE(folder_->ListFolder("missing").empty());
  // Listing a file gives an empty result, just as a missing folder does, while a real folder has
  // at least its two dot entries.
  EXPECT_TRUE(folder_->ListFolder("a.txt").empty());
}

TEST_P(RootFolderTest, ChangesTheTreeWithinItsRules) {
  EXPECT_TRUE(folder_->CreateDir("new"));
  EXPECT_TRUE(fs::is_directory(root_ + "/new"));
  EXPECT_FALSE(folder_->CreateDir("new"));            // exists
  EXPECT_FALSE(folder_->CreateDir("a.txt"));          // a file of that name
  EXPECT_FALSE(folder_->CreateDir("missing/child"));  // one level only

  EXPECT_FALSE(folder_->RemoveDir("sub"));  // not empty
  EXPECT_TRUE(folder_->RemoveDir("empty"));
  EXPECT_FALSE(fs::exists(root_ + "/empty"));
  EXPECT_FALSE(folder_->RemoveDir(""));  // never the root
  EXPECT_FALSE(folder_->RemoveDir("."));
  EXPECT_TRUE(fs::is_directory(root_));

  EXPECT_FALSE(folder_->DeleteFile("sub"));  // a folder
  EXPECT_FALSE(folder_->DeleteFile("missing"));
  EXPECT_TRUE(folder_->DeleteFile("sub/b.txt"));
  EXPECT_FALSE(fs::exists(root_ + "/sub/b.txt"));

  // Made behind the class's back to give the rename a taken target. Both contents are checked
  // afterwards, because a plain POSIX rename would silently replace c.txt.
  WriteFile(root_ + "/c.txt", "sea");
  EXPECT_FALSE(folder_->RenameFile("a.txt", "c.txt"));  // the target exists
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello");
  EXPECT_EQ(ReadFile(root_ + "/c.txt"), "sea");
  EXPECT_TRUE(folder_->RenameFile("a.txt", "sub/moved.txt"));
  EXPECT_EQ(ReadFile(root_ + "/sub/moved.txt"), "hello");
  EXPECT_FALSE(fs::exists(root_ + "/a.txt"));
  EXPECT_FALSE(folder_->RenameFile("missing", "other"));
}

TEST_P(RootFolderTest, StreamsKeepOrReplaceContent) {
  {
    // The braces end the stream's life: an open stream keeps its file in use, and the OpenWrite
    // below would then fail.
    std::unique_ptr<TStream> read = folder_->OpenRead("a.txt", "a");
    char buffer[16] = {};
    // Asks for 16 bytes and gets the 5 there are; the zeroed rest of the buffer ends the string
    // for the comparison.
    EXPECT_EQ(read->Read(buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "hello");
  }
  {
    std::unique_ptr<TStream> append = folder_->OpenWrite("a.txt", "a");
    EXPECT_EQ(append->Size(), 5);
    // OpenWrite keeps the content, so without this seek the write could land on the old bytes.
    // From position 5, the 6 new bytes make "hello world".
    append->Seek(0, TSeekOrigin::soEnd);
    append->WriteBuffer(" world", 6);
  }
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello world");
  // The stream is a temporary, destroyed at the end of the statement, so the file is closed before
  // it is read back. Create empties first: "new" replaces all 11 bytes.
  folder_->Create("a.txt", "a")->WriteBuffer("new", 3);
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "new");
  folder_->Create("sub/fresh.txt", "f");
  EXPECT_TRUE(fs::exists(root_ + "/sub/fresh.txt"));

  EXPECT_THROW(folder_->OpenRead("missing", "m"), EFOpenError);
  EXPECT_THROW(folder_->OpenWrite("missing", "m"), EFOpenError);
  EXPECT_THROW(folder_->Create("missing/x.txt", "m"), EFCreateError);
  try {
    folder_->Create("sub", "/srv/sub");
    FAIL() << "created a file over a folder";
  } catch (const EFCreateError& error) {
    // Only the start is compared, which leaves the system's reason after it open.
    EXPECT_THAT(error.what(), StartsWith("Cannot create file \"/srv/sub\". "));
  }
}

TEST_P(RootFolderTest, CreateNewNeverReplaces) {
  try {
    folder_->CreateNew("a.txt", "/srv/a.txt");
    FAIL() << "replaced an existing file";
  } catch (const EFCreateError& error) {
    EXPECT_STREQ(error.what(), "Cannot create file \"/srv/a.txt\". File exists");
  }
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello");
  // The same call succeeds on a free name, so the refusal above comes from the existing file.
  folder_->CreateNew("b.txt", "b")->WriteBuffer("b", 1);
  EXPECT_EQ(ReadFile(root_ + "/b.txt"), "b");
}

TEST_P(RootFolderTest, AFileInUseCannotBeOpenedAgain) {
  // Held through the checks below: even a reader shuts out a second reader as well as a create.
  std::unique_ptr<TStream> first = folder_->OpenRead("a.txt", "/srv/a.txt");
  try {
    folder_->OpenRead("a.txt", "/srv/a.txt");
    FAIL() << "opened a file in use";
  } catch (const EFOpenError& error) {
    EXPECT_THAT(error.what(), StartsWith("Cannot open file \"/srv/a.txt\". "));
  }
  // Create empties an existing file, so it has to gain hold of the file before it cuts it.
  EXPECT_THROW(folder_->Create("a.txt", "/srv/a.txt"), EFCreateError);
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello");  // not emptied by the failed create
  // Releases the file; the open that follows shows that the hold ends with the stream.
  first.reset();
  EXPECT_NO_THROW(folder_->OpenRead("a.txt", "/srv/a.txt"));
}

TEST_P(RootFolderTest, AFifoNeitherBlocksNorOpens) {
  // Opening a FIFO for reading normally waits until some process opens it for writing, and none
  // does here.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  // Run in the background so that a blocking open fails the test instead of hanging it.
  auto opened = std::async(std::launch::async, [&] {
    try {
      folder_->OpenRead("pipe", "pipe");
      return std::string("opened");
    } catch (const EFOpenError& error) {
      return std::string(error.what());
    }
  });
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Needed before leaving: the future of std::async waits for its task when destroyed, so a
    // still blocked open would hang the test after all.
    std::ofstream unblock(root_ + "/pipe");  // lets the blocked open return
    FAIL() << "the open blocked on a FIFO";
  }
  EXPECT_THAT(opened.get(), HasSubstr("Cannot open file \"pipe\""));
}

// The function gives the readable suffix of each test name, so a failure shows which resolution it
// came from.
INSTANTIATE_TEST_SUITE_P(Resolutions, RootFolderTest,
                         ::testing::Values(TRootResolution::kBeneath, TRootResolution::kWalk),
                         [](const auto& info) {
                           return info.param == TRootResolution::kBeneath ? "Beneath" : "Walk";
                         });

// Uploads of new files, made by each way of making one.
class NewFileTest
    : public ::testing::TestWithParam<std::tuple<TRootResolution, TRootNewFiles>> {
 protected:
  NewFileTest()
      : folder_(base_.Path().string(), std::get<0>(GetParam()), std::get<1>(GetParam())) {}

  // The names in the root, sorted.
  std::vector<std::string> Names() const {
    // The directory iterator includes names that start with a dot, so a leftover hidden file would
    // show up here.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_.Path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Has to stand before folder_: members are built in the order declared, and folder_ opens the
  // path of base_.
  TTempFolder base_;
  TRootFolder folder_;
};

// A download that polls a name while an upload creates it finds the file
// missing or held, never empty and free: it would send the empty file as
// complete, and the upload would fail on the lock the download took.
TEST_P(NewFileTest, ADownloadNeverTakesANewFileBeforeItsUpload) {
  // The gap between making a file and holding it is short, so the race is tried 300 times, with
  // two readers each.
  constexpr int kRounds = 300;
  constexpr int kReaders = 2;
  // Atomic because the readers raise it at the same time; failed_uploads is touched by the test's
  // own thread alone.
  std::atomic<int> taken_early{0};
  int failed_uploads = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh name each round, so that Create makes a new file and does not reopen an old one.
    const std::string name = "new" + std::to_string(round);
    std::atomic<bool> stored{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        while (!stored.load()) {
          try {
            std::unique_ptr<TStream> download = folder_.OpenRead(name, name);
            char content[16] = {};
            // The full upload is 7 bytes; any other count means the reader got the file empty or
            // half written.
            if (download->Read(content, sizeof content) != 7) ++taken_early;
          } catch (const EFOpenError&) {
            // missing, or held by the upload
          }
        }
      });
    }
    try {
      // The upload is destroyed at the end of this block, so the file is complete and free before
      // stored is set.
      std::unique_ptr<TStream> upload = folder_.Create(name, name);
      upload->WriteBuffer("content", 7);
    } catch (const EFCreateError&) {
      // A failure is counted, not let out, so the round still reaches the join; a std::thread
      // destroyed unjoined ends the program.
      ++failed_uploads;
    }
    // Set after a failed upload too, or the readers would loop forever.
    stored = true;
    for (std::thread& reader : readers) reader.join();
  }
  EXPECT_EQ(taken_early.load(), 0) << "downloads that took a new file before its upload";
  EXPECT_EQ(failed_uploads, 0);
}

TEST_P(NewFileTest, ANewFileAppearsWithItsNameOnlyAndTakenNamesStayTaken) {
  std::unique_ptr<TStream> upload = folder_.Create("a.txt", "/a.txt");
  // Checked while the upload is still open, since a temporary name would be visible only then.
  EXPECT_EQ(Names(), std::vector<std::string>{"a.txt"});  // nothing else, no hidden name
  // Held from the start: neither a download nor a second upload gets it.
  EXPECT_THROW(folder_.OpenRead("a.txt", "/a.txt"), EFOpenError);
  EXPECT_THROW(folder_.Create("a.txt", "/a.txt"), EFCreateError);
  EXPECT_THROW(folder_.CreateNew("a.txt", "/a.txt"), EFCreateError);
  upload->WriteBuffer("first", 5);
  // Lets go of the file, so that the Create below can open the same name again.
  upload.reset();
  EXPECT_EQ(ReadFile(base_ / "a.txt"), "first");

  folder_.Create("a.txt", "/a.txt")->WriteBuffer("2", 1);  // an existing file is emptied
  EXPECT_EQ(ReadFile(base_ / "a.txt"), "2");
  try {
    folder_.CreateNew("a.txt", "/a.txt");
    FAIL() << "replaced an existing file";
  } catch (const EFCreateError& error) {
    EXPECT_STREQ(error.what(), "Cannot create file \"/a.txt\". File exists");
  }
  // A link to nothing is a taken name too; nothing is made where it leads.
  fs::create_symlink("target.txt", base_ / "dangling");
  EXPECT_THROW(folder_.Create("dangling", "d"), EFCreateError);
  EXPECT_THROW(folder_.CreateNew("dangling", "d"), EFCreateError);
  EXPECT_THROW(folder_.Create("missing/x.txt", "m"), EFCreateError);
  // No target.txt appears: neither create followed the dangling link to make its target.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "dangling"}));
}

// Two resolutions times two ways of making files give four runs, named for instance BeneathUnnamed
// or WalkHidden.
INSTANTIATE_TEST_SUITE_P(
    Ways, NewFileTest,
    ::testing::Combine(::testing::Values(TRootResolution::kBeneath, TRootResolution::kWalk),
                       ::testing::Values(TRootNewFiles::kUnnamed, TRootNewFiles::kHiddenName)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == TRootResolution::kBeneath ? "Beneath"
                                                                              : "Walk") +
             (std::get<1>(info.param) == TRootNewFiles::kUnnamed ? "Unnamed" : "Hidden");
    });

// The failure comes from the constructor, so no TRootFolder exists without an open root.
TEST(RootFolderOpenTest, AMissingRootFails) {
  TTempFolder base;
  try {
    TRootFolder folder(base / "missing");
    FAIL() << "opened a missing root";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(error.what(),
              "Cannot open folder \"" + (base / "missing") + "\". No such file or directory");
  }
}

}  // namespace
