/*
 * Runs uploads through a root folder that keeps new bytes apart from the target name until the
 * stream's EndWriting(true), and checks what the disk, the listing and other operations see
 * before, during and after. The parameterised tests share a fixture whose scratch folder is both
 * the root under test and the place inspected directly with std::filesystem. A typical test opens
 * a stream, writes, looks at the disk, ends the writing and then frees the stream, since freeing
 * it is what lets go of the name. The last tests cover the temporary files themselves: how their
 * names are recognised, that clients cannot reach them, and how abandoned ones are removed.
 */
#include "platform/atomic_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <tuple>
#include <vector>

#include "platform/exceptions.h"
#include "platform/hidden_name.h"
#include "platform/root_folder.h"
#include "platform/upload_leftovers.h"
#include "tests/platform/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

// Each way of making the temporary file, with each atomic way of uploads.
class AtomicUploadTest
    : public ::testing::TestWithParam<std::tuple<TRootNewFiles, TRootUploads>> {
 protected:
  // The way uploads are done is not a constructor argument, so it is set here, before a test can
  // open its first stream.
  AtomicUploadTest()
      : root_(scratch_.Path(), TRootResolution::kBeneath, std::get<0>(GetParam())) {
    root_.SetUploads(std::get<1>(GetParam()));
  }

  // Matters only for an upload that ends badly: with kAtomicKeepNew, bytes that arrived for a name
  // with no file before are kept, while an existing file stays as it was in both ways.
  bool KeepsNew() const { return std::get<1>(GetParam()) == TRootUploads::kAtomicKeepNew; }

  // Every name in the scratch folder as the file system has it, hidden ones
  // included, sorted.
  std::vector<std::string> Names() const {
    // Reads the disk directly and not through root_, because root_ leaves temporary names out of
    // its listings and would hide the very leftovers the tests look for. Directory order is
    // unspecified, hence the sort.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch_.Path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must be declared before root_: members are built in this order, and root_ needs the folder's
  // path. They are destroyed in reverse, so root_ is gone before the scratch folder is.
  TScratchFolder scratch_;
  TRootFolder root_;
};

TEST_P(AtomicUploadTest, TheNameChangesOnlyWhenTheUploadIsComplete) {
  // The mode 0640 set on this file differs from what a new file would usually get, so the check
  // after the upload shows that the replacement takes over the old file's permissions.
  WriteBytes(scratch_ / "a.txt", "old version");
  ::chmod((scratch_ / "a.txt").c_str(), 0640);
  std::unique_ptr<TStream> upload = root_.Create("a.txt", "/a.txt");
  upload->WriteBuffer("new", 3);
  EXPECT_EQ(ReadBytes(scratch_ / "a.txt"), "old version");
  std::unique_ptr<TStream> fresh = root_.Create("b.txt", "/b.txt");
  fresh->WriteBuffer("bee", 3);
  EXPECT_FALSE(fs::exists(scratch_ / "b.txt"));
  // Two uploads are open here, yet the folder holds one entry. With kHiddenName the count would
  // differ, so this check is limited to unnamed files.
  if (std::get<0>(GetParam()) == TRootNewFiles::kUnnamed) {
    EXPECT_EQ(Names(), std::vector<std::string>{"a.txt"});  // no temporary name at all
  }
  // The listing shows neither the new file nor a temporary one.
  std::vector<std::string> listed;
  for (const TRootEntry& entry : root_.ListFolder("")) listed.push_back(entry.name);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "a.txt"}));

  upload->EndWriting(true);
  fresh->EndWriting(true);
  // Read while both streams still exist: the names must change in EndWriting(true) itself, not
  // when the stream is freed.
  EXPECT_EQ(ReadBytes(scratch_ / "a.txt"), "new");
  EXPECT_EQ(ReadBytes(scratch_ / "b.txt"), "bee");
  EXPECT_EQ(fs::status(scratch_ / "a.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  upload.reset();
  fresh.reset();
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// An account's home is a root of its own, opened through the root.
TEST_P(AtomicUploadTest, AFolderOpenedBeneathTakesUploadsTheSameWay) {
  fs::create_directory(scratch_ / "home");
  const std::unique_ptr<TRootFolder> home = root_.OpenSubfolder("home");
  ASSERT_NE(home, nullptr);
  std::unique_ptr<TStream> upload = home->Create("a.txt", "/a.txt");
  upload->WriteBuffer("new", 3);
  EXPECT_FALSE(fs::exists(scratch_ / "home/a.txt"));
  EXPECT_EQ(home->ListFolder("").size(), 2u);  // "." and ".." only
  upload->EndWriting(true);
  upload.reset();
  EXPECT_EQ(ReadBytes(scratch_ / "home/a.txt"), "new");
  // Nothing else is left there: no temporary name.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch_ / "home"), fs::directory_iterator()), 1);
}

TEST_P(AtomicUploadTest, AFailedUploadLeavesTheNameAsItWasOrKeepsANewOnesBytes) {
  // One row per way an upload can fail, with the expected content for both kinds of atomic upload.
  // For new.txt, "partial" arrives and EndWriting(false) follows: kAtomic leaves no file,
  // kAtomicKeepNew leaves one holding "partial". For old.txt both leave "old".
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    const char* arrived;
    bool told;           // EndWriting(false); else the stream is only freed
    const char* want;    // with kAtomic; nullptr: no file
    const char* want_keeping_new;
  };
  const Case kCases[] = {
      {"old.txt", "old", "partial", true, "old", "old"},
      {"new.txt", nullptr, "partial", true, nullptr, "partial"},
      {"empty.txt", nullptr, "", true, nullptr, nullptr},  // nothing arrived: nothing kept
      {"unused.txt", nullptr, "partial", false, nullptr, nullptr},  // no transfer ended
  };
  for (const Case& c : kCases) {
    if (c.before) WriteBytes(scratch_ / c.name, c.before);
    std::unique_ptr<TStream> upload = root_.Create(c.name, c.name);
    upload->WriteBuffer(c.arrived, static_cast<int64_t>(strlen(c.arrived)));
    if (c.told) upload->EndWriting(false);
    // Freed before the checks, because in the untold case the stream's destructor is the only
    // thing that ends the upload.
    upload.reset();
    const char* want = KeepsNew() ? c.want_keeping_new : c.want;
    EXPECT_EQ(fs::exists(scratch_ / c.name), want != nullptr) << c.name;
    if (want) {
      EXPECT_EQ(ReadBytes(scratch_ / c.name), want) << c.name;
    }
  }
  // Runs after all the cases, so one temporary file left by any of them is found here.
  for (const std::string& name : Names()) EXPECT_FALSE(IsHiddenName(name)) << name;
}

TEST_P(AtomicUploadTest, AppendAndResumeWriteOnACopyOfTheFile) {
  WriteBytes(scratch_ / "log.txt", "hello");
  std::unique_ptr<TStream> append = root_.OpenWrite("log.txt", "/log.txt");
  // The stream starts with the existing 5 bytes. Moving to position 5 and writing the 6 bytes of "
  // world" gives 11, while the file under the name keeps its 5 until the end.
  EXPECT_EQ(append->Size(), 5);
  append->SetPosition(append->Size());
  append->WriteBuffer(" world", 6);
  EXPECT_EQ(ReadBytes(scratch_ / "log.txt"), "hello");
  append->EndWriting(true);
  append.reset();
  EXPECT_EQ(ReadBytes(scratch_ / "log.txt"), "hello world");

  // A resumed upload writes from its offset over the copy; a failed one leaves
  // the file as it was, ready for the next resume.
  std::unique_ptr<TStream> resume = root_.OpenWrite("log.txt", "/log.txt");
  // Offset 6 is just past "hello ", so the 5 bytes of "there" cover "world" exactly and the length
  // stays 11.
  resume->SetPosition(6);
  resume->WriteBuffer("there", 5);
  resume->EndWriting(false);
  resume.reset();
  EXPECT_EQ(ReadBytes(scratch_ / "log.txt"), "hello world");
  resume = root_.OpenWrite("log.txt", "/log.txt");
  resume->SetPosition(6);
  resume->WriteBuffer("there", 5);
  resume->EndWriting(true);
  resume.reset();
  EXPECT_EQ(ReadBytes(scratch_ / "log.txt"), "hello there");

  // A copy beyond one step of the kernel's copy.
  const std::string large(3 << 20, 'L');
  WriteBytes(scratch_ / "large.bin", large);
  std::unique_ptr<TStream> grow = root_.OpenWrite("large.bin", "/large.bin");
  grow->SetPosition(grow->Size());
  grow->WriteBuffer("!", 1);
  grow->EndWriting(true);
  grow.reset();
  EXPECT_EQ(ReadBytes(scratch_ / "large.bin"), large + "!");
}

TEST_P(AtomicUploadTest, AnUploadHoldsTheOldFileAndTheName) {
  WriteBytes(scratch_ / "a.txt", "old");
  std::unique_ptr<TStream> upload = root_.Create("a.txt", "/a.txt");
  std::unique_ptr<TStream> fresh = root_.Create("new.txt", "/new.txt");
  // The old a.txt is still on disk and readable by path, so the refusal comes from the hold that
  // the running upload has on it.
  EXPECT_THROW(root_.OpenRead("a.txt", "/a.txt", TShareMode::fmShareDenyWrite), EFOpenError);
  EXPECT_THROW(root_.OpenWrite("a.txt", "/a.txt"), EFOpenError);
  try {
    // No new.txt exists on disk yet, so a check of the file system alone would let this through.
    // The hold on the name must be known apart from the disk, and the error reports it as a
    // temporary state, not as an existing file.
    root_.Create("new.txt", "/new.txt");
    FAIL() << "a second upload of a name in upload began";
  } catch (const EFCreateError& error) {
    EXPECT_STREQ(error.what(), "Cannot create file \"/new.txt\". Resource temporarily unavailable");
  }
  EXPECT_THROW(root_.CreateNew("new.txt", "/new.txt"), EFCreateError);
  // NameTaken has to count names in upload as well as files: new.txt is taken without being on
  // disk, and a.txt is both.
  EXPECT_TRUE(root_.NameTaken("new.txt"));
  EXPECT_TRUE(root_.NameTaken("a.txt"));
  EXPECT_FALSE(root_.NameTaken("other.txt"));
  upload->EndWriting(true);
  upload.reset();
  fresh.reset();
  // fresh was freed without EndWriting, so it left no file even with kAtomicKeepNew, and its name
  // is free again.
  EXPECT_FALSE(root_.NameTaken("new.txt"));
  EXPECT_NO_THROW(root_.OpenRead("a.txt", "/a.txt"));
  // The returned stream is a temporary that dies at the end of the statement, so neither this line
  // nor the one before leaves anything held for the download below.
  EXPECT_NO_THROW(root_.Create("new.txt", "/new.txt"));

  // A download that runs keeps an upload from starting, as in place.
  std::unique_ptr<TStream> download = root_.OpenRead("a.txt", "/a.txt");
  EXPECT_THROW(root_.Create("a.txt", "/a.txt"), EFCreateError);
}

// Moved in under the name of a new file in upload, a file was replaced when the
// upload ended; a file in upload in place, deleted, took every byte with it. A
// download that shares the file holds it against neither.
TEST(RenameAndDeleteTest, RefuseWhatAnUploadHolds) {
  for (TRootUploads uploads :
       {TRootUploads::kInPlace, TRootUploads::kAtomic, TRootUploads::kAtomicKeepNew}) {
    SCOPED_TRACE(static_cast<int>(uploads));
    TScratchFolder scratch;
    TRootFolder root(scratch.Path());
    root.SetUploads(uploads);
    WriteBytes(scratch / "r.bin", "renamed");
    WriteBytes(scratch / "old", "old");
    std::unique_ptr<TStream> fresh = root.Create("x", "/x");
    std::unique_ptr<TStream> over = root.Create("old", "/old");
    fresh->WriteBuffer("new", 3);
    over->WriteBuffer("new", 3);
    // The target x is held by an upload in all three ways, whether it is already on disk (in
    // place) or not yet there (atomic).
    EXPECT_FALSE(root.RenameFile("r.bin", "x"));
    for (const char* held : {"x", "old"}) {
      // In place, a renamed file goes on taking the upload's bytes.
      if (uploads != TRootUploads::kInPlace) {
        // Cleared first, so that the value compared below must come from this call and not from an
        // earlier failure.
        errno = 0;
        EXPECT_FALSE(root.RenameFile(held, "y")) << held;
        EXPECT_EQ(errno, EWOULDBLOCK) << held;
      }
      errno = 0;
      EXPECT_FALSE(root.DeleteFile(held)) << held;
      // For x in an atomic upload no file exists yet, but the answer must still be EWOULDBLOCK and
      // not ENOENT: the name is busy, not absent.
      EXPECT_EQ(errno, EWOULDBLOCK) << held;
    }
    fresh->EndWriting(true);
    over->EndWriting(true);
    fresh.reset();
    over.reset();
    EXPECT_EQ(ReadBytes(scratch / "x"), "new");
    EXPECT_EQ(ReadBytes(scratch / "old"), "new");
    EXPECT_EQ(ReadBytes(scratch / "r.bin"), "renamed");
    EXPECT_FALSE(fs::exists(scratch / "y"));

    std::unique_ptr<TStream> download = root.OpenRead("old", "/old", TShareMode::fmShareDenyWrite);
    EXPECT_TRUE(root.RenameFile("old", "y"));
    EXPECT_TRUE(root.DeleteFile("y"));
    EXPECT_TRUE(root.RenameFile("r.bin", "x2"));  // nothing left held
  }
}

TEST_P(AtomicUploadTest, WhatCreateRefusesInPlaceItRefusesToo) {
  fs::create_directory(scratch_ / "folder");
  fs::create_symlink("nowhere", scratch_ / "dangling");
  WriteBytes(scratch_ / "taken", "x");
  // The path and the name shown to the client are separate arguments. Each error must quote "n"
  // and never the real path, followed by the system's reason.
  struct Case {
    const char* path;
    const char* error;
  };
  const Case kCases[] = {
      {"folder", "Cannot create file \"n\". Is a directory"},
      {"dangling", "Cannot create file \"n\". File exists"},
      {"missing/x.txt", "Cannot create file \"n\". No such file or directory"},
  };
  for (const Case& c : kCases) {
    try {
      root_.Create(c.path, "n");
      ADD_FAILURE() << c.path << " was created";
    } catch (const EFCreateError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.path;
    }
  }
  try {
    root_.CreateNew("taken", "n");
    ADD_FAILURE() << "CreateNew replaced a file";
  } catch (const EFCreateError& error) {
    EXPECT_STREQ(error.what(), "Cannot create file \"n\". File exists");
  }
  // Each refusal must also come without a trace: the three entries made above are still the only
  // ones, the dangling link was not followed to create "nowhere", and no temporary file remains.
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "folder", "taken"}));
}

TEST_P(AtomicUploadTest, AnUploadThatCannotTakeItsNameFailsAndLeavesNothing) {
  // STOU: a file made under the name meanwhile is never replaced.
  std::unique_ptr<TStream> unique = root_.CreateNew("Tmp1", "/Tmp1");
  unique->WriteBuffer("mine", 4);
  // Written past root_, as another process would do it, so the hold on the name cannot prevent it.
  // The clash is first met when the upload takes its name.
  WriteBytes(scratch_ / "Tmp1", "theirs");
  EXPECT_THROW(unique->EndWriting(true), EWriteError);
  // Nor does a folder that took the name of a plain upload go.
  std::unique_ptr<TStream> upload = root_.Create("name", "/name");
  upload->WriteBuffer("bytes", 5);
  fs::create_directory(scratch_ / "name");
  try {
    upload->EndWriting(true);
    FAIL() << "an upload replaced a folder";
  } catch (const EWriteError& error) {
    // rfind with start 0 can match only at the beginning, so this is a test for the prefix. The
    // system's reason after it is left open.
    EXPECT_EQ(std::string(error.what()).rfind("Cannot put file \"/name\" in place. ", 0), 0u)
        << error.what();
  }
  // Both streams are freed before the folder is read, so the final list also shows that a failed
  // EndWriting leaves no temporary file once its stream is gone. "Tmp1" sorts before "name"
  // because capitals come first in byte order.
  unique.reset();
  upload.reset();
  EXPECT_EQ(ReadBytes(scratch_ / "Tmp1"), "theirs");
  EXPECT_TRUE(fs::is_directory(scratch_ / "name"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Tmp1", "name"}));
}

// Two ways of making the file times two ways of uploading give four runs of each test. The
// suffixes, such as UnnamedAtomic or HiddenKeepNew, must differ from each other and hold only
// letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Ways, AtomicUploadTest,
    ::testing::Combine(::testing::Values(TRootNewFiles::kUnnamed, TRootNewFiles::kHiddenName),
                       ::testing::Values(TRootUploads::kAtomic, TRootUploads::kAtomicKeepNew)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == TRootNewFiles::kUnnamed ? "Unnamed"
                                                                             : "Hidden") +
             (std::get<1>(info.param) == TRootUploads::kAtomic ? "Atomic" : "KeepNew");
    });

TEST(HiddenNameTest, OnlyTheTemporaryFilesNamesAreHidden) {
  // Ties the generator to the recogniser: if one changes its form without the other, temporary
  // files would show up in listings and escape the clean-up.
  const std::string made = NewHiddenName();
  EXPECT_TRUE(IsHiddenName(made)) << made;
  struct Case {
    const char* path;
    bool hidden;
  };
  // The form is the prefix .qnt-new- and exactly 16 lower-case hex digits, filling a whole path
  // component. Any component counts, so a path that merely passes through such a name is hidden
  // too.
  const Case kCases[] = {
      {".qnt-new-0123456789abcdef", true},
      {"pub/.qnt-new-0123456789abcdef", true},
      {".qnt-new-0123456789abcdef/file", true},
      {"a/.qnt-new-ffffffffffffffff/b", true},
      {".qnt-new-0123456789abcde", false},    // one digit short
      {".qnt-new-0123456789abcdef0", false},  // one too many
      {".qnt-new-0123456789ABCDEF", false},
      {"x.qnt-new-0123456789abcdef", false},
      {".qnt-new-", false},
      {"notes.txt", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(HoldsHiddenName(c.path), c.hidden) << c.path;
}

// With atomic uploads a temporary file's name names nothing for a client;
// without them such a file is as any other.
TEST(HiddenNameTest, NoOperationReachesATemporaryFile) {
  TScratchFolder scratch;
  const std::string hidden = ".qnt-new-0123456789abcdef";
  WriteBytes(scratch / hidden, "partial");
  fs::create_directory(scratch / "sub");
  WriteBytes(scratch / "sub.txt", "x");
  TRootFolder root(scratch.Path());
  // Checked before SetUploads to show that the file is there and reachable, so the refusals that
  // follow come from the upload setting alone.
  EXPECT_TRUE(root.FileExists(hidden));
  root.SetUploads(TRootUploads::kAtomic);
  EXPECT_FALSE(root.FileExists(hidden));
  EXPECT_EQ(root.FileSize(hidden), -1);
  EXPECT_THROW(root.OpenRead(hidden, hidden), EFOpenError);
  EXPECT_THROW(root.Create(hidden, hidden), EFCreateError);
  EXPECT_FALSE(root.DeleteFile(hidden));
  EXPECT_FALSE(root.RenameFile(hidden, "taken.txt"));
  // Both sub.txt and the folder sub exist, so only the hidden target name can be the reason for
  // refusing. The line before tests the same for the source name.
  EXPECT_FALSE(root.RenameFile("sub.txt", "sub/" + hidden));
  EXPECT_FALSE(root.CreateDir("sub/" + hidden));
  for (const TRootEntry& entry : root.ListFolder("")) EXPECT_NE(entry.name, hidden);
  EXPECT_EQ(ReadBytes(scratch / hidden), "partial");
  EXPECT_FALSE(fs::exists(scratch / "taken.txt"));
}

TEST(UploadLeftoversTest, RemovesTemporaryFilesBeneathTheRootOnly) {
  TScratchFolder scratch;
  const std::string root = scratch / "root";
  const std::string outside = scratch / "outside";
  const std::string a = ".qnt-new-00000000000000aa";
  const std::string b = ".qnt-new-00000000000000bb";
  fs::create_directories(root + "/pub/deep");
  fs::create_directories(outside);
  fs::create_directories(root + "/" + b);  // a folder of that name is no leftover
  WriteBytes(root + "/" + a, "");
  WriteBytes(root + "/pub/deep/" + a, "");
  WriteBytes(root + "/pub/keep.txt", "");
  WriteBytes(outside + "/" + a, "");
  fs::create_symlink(outside, root + "/pub/out");  // not entered
  fs::create_symlink(outside + "/" + a, root + "/pub/" + b);  // a link: not removed

  std::vector<std::string> told;
  // The callback is given paths relative to the root. They arrive in the order of the walk, which
  // is not fixed, so they are sorted before the comparison.
  const TUploadLeftovers result =
      RemoveUploadLeftovers(root, 1000, 32, [&](const std::string& path) { told.push_back(path); });
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{a, "pub/deep/" + a}));
  // Of the entries with a temporary name, only the two regular files within the root count. The
  // folder, the link and the file reachable through pub/out must survive.
  EXPECT_EQ(result.removed, 2);
  EXPECT_TRUE(result.complete);
  EXPECT_FALSE(fs::exists(root + "/" + a));
  EXPECT_TRUE(fs::exists(root + "/pub/keep.txt"));
  EXPECT_TRUE(fs::exists(outside + "/" + a));
  EXPECT_TRUE(fs::is_symlink(root + "/pub/" + b));
  EXPECT_TRUE(fs::is_directory(root + "/" + b));

  // Bounded: the walk stops, and says so.
  WriteBytes(root + "/pub/deep/" + a, "");
  // Each limit is lowered alone, 1000 to 2 and then 32 to 1, and either one must be enough to
  // clear complete. The leftover in pub/deep is then still there, so a caller must not read a
  // stopped walk as a finished one.
  EXPECT_FALSE(RemoveUploadLeftovers(root, 2, 32, [](const std::string&) {}).complete);
  EXPECT_FALSE(RemoveUploadLeftovers(root, 1000, 1, [](const std::string&) {}).complete);
  EXPECT_TRUE(fs::exists(root + "/pub/deep/" + a));
}

}  // namespace
