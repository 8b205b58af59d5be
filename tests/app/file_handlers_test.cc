/*
 * Calls the FTP server's file handlers directly on one core with a session object and checks what
 * they leave behind: files on disk, replies collected by the core, log lines, and the streams or
 * values handed back. The fixture builds a fresh tree and logs a user in before a test body runs,
 * so the log starts with that login line. A refusal can take the form of a reply, an exception or
 * an empty result, and the tests pin down which one a given handler uses. Replies pile up in the
 * core during a test, so checks look at the last reply or at how far the count has grown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <filesystem>
#include <thread>

#include "app/server_settings.h"
#include "ftp/ftp_list_item.h"
#include "ftp/ftp_list_source.h"
#include "ftp/ftp_server_thread.h"
#include "platform/exceptions.h"
#include "tests/app/temp_folder.h"
#include "tests/app/test_core.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// base/root is the server's root, base/outside what no handler may reach.
// root: a.txt ("hello"), sub/b.txt, sub/deep/, b.txt, escape -> base/outside.
class FileHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // create_directories makes the missing parents too, so this call also creates root_ itself,
    // into which the files below are written.
    fs::create_directories(root_ + "/sub/deep");
    fs::create_directories(outside_ + "/dir");
    WriteFile(root_ + "/a.txt", "hello");
    WriteFile(root_ + "/b.txt", "top b");
    WriteFile(root_ + "/sub/b.txt", "sub b");
    WriteFile(outside_ + "/secret.txt", "secret");
    fs::create_symlink(outside_, root_ + "/escape");
    // The root has to be set before the login, because the login is expected to give the session
    // the server root as its home folder.
    core_.SetServerRoot(root_);
    session_.SetUsername("alice");
    core_.QnFTPServerAfterUserLogin(session_);
  }

  // Returns a copy of the log without its first line, the one written by the login in SetUp. That
  // line must exist: erasing begin() of an empty vector is undefined.
  std::vector<std::string> LogAfterLogin() const {
    std::vector<std::string> lines = log_.Lines();
    lines.erase(lines.begin());
    return lines;
  }

  // Checks the content of the one file, the exact set of names and the emptiness of "dir", so a
  // changed, added or removed entry directly in either folder makes it fail.
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(ReadFile(outside_ + "/secret.txt"), "secret");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no fixed order while ElementsAre compares position by position,
    // hence the sort.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("dir", "secret.txt"));
    EXPECT_TRUE(fs::is_empty(outside_ + "/dir"));
  }

  void ExpectNothingLogged() const { EXPECT_THAT(LogAfterLogin(), IsEmpty()); }

  // Members are built in the order of declaration, so base_ must stay ahead of the paths taken
  // from it, and log_ and view_ ahead of core_, which receives them. Destruction runs backwards,
  // so the session and the core are gone before base_ is.
  TTempFolder base_;
  // Neither path ends in a slash; the tests add "/name" themselves, and the expected log lines
  // rely on that.
  const std::string root_ = base_ / "root";
  const std::string outside_ = base_ / "outside";
  TMemoryLog log_;
  TRecordingView view_;
  TTestCore core_{log_, view_, base_.Path().string()};
  TQnFTPServerThread session_;
};

// The home folder is the disk path with a slash added, ".../root" becoming ".../root/", while the
// current folder is the client's view and starts at "/". The log line shows the home as "/", not
// as the disk path.
TEST_F(FileHandlersTest, LogInSetsTheFoldersAndLogs) {
  EXPECT_EQ(core_.ServerRoot(), root_ + "/");
  EXPECT_EQ(session_.HomeDir(), root_ + "/");
  EXPECT_EQ(session_.CurrentDir(), "/");
  EXPECT_THAT(log_.Lines(), ElementsAre("User : alice Login in Home Directory \"/\""));
  EXPECT_THAT(core_.Replies(), IsEmpty());
}

// The folder argument works both ways: it carries the wanted folder in and the session's resulting
// folder out. After a refusal it holds the current folder again, and one 550 reply names what was
// refused.
TEST_F(FileHandlersTest, ChangesFolderOrAnswersThatItDoesNotExist) {
  struct Case {
    const char* current;
    const char* wanted;
    const char* result;  // VDirectory afterwards
    const char* reply;   // "" for none
  };
  // A trailing slash is kept as given, and "../" removes the last folder with or without one:
  // "/sub/deep" and "/sub/deep/" both lead to "/sub/". At "/" there is no parent to move to, so
  // the folder stays and the reply names "/" rather than "../".
  const Case kCases[] = {
      {"/", "/sub", "/sub", ""},
      {"/", "/sub/deep/", "/sub/deep/", ""},
      {"/sub", "/missing", "/sub", "550 Directory /missing does not exist\r\n"},
      {"/", "/a.txt", "/", "550 Directory /a.txt does not exist\r\n"},
      // the moves to the parent
      {"/sub/deep", "../", "/sub/", ""},
      {"/sub/deep/", "../", "/sub/", ""},
      {"/sub", "../", "/", ""},
      {"/", "../", "/", "550 Directory / does not exist\r\n"},
      // paths that leave the root name nothing
      {"/", "/../../outside", "/", "550 Directory /../../outside does not exist\r\n"},
      {"/sub", "/escape", "/sub", "550 Directory /escape does not exist\r\n"},
      {"/", "/escape/dir", "/", "550 Directory /escape/dir does not exist\r\n"},
  };
  // Number of replies before the current case. The core keeps the earlier ones, so a silent case
  // must leave the count as it was and a refused one must raise it by exactly one.
  size_t replies = 0;
  for (const Case& c : kCases) {
    session_.SetCurrentDir(c.current);
    std::string directory = c.wanted;
    core_.QnFTPServerChangeDirectory(session_, directory);
    EXPECT_EQ(directory, c.result) << c.current << " -> " << c.wanted;
    const std::vector<std::string> sent = core_.Replies();
    if (*c.reply == '\0') {
      EXPECT_EQ(sent.size(), replies) << c.current << " -> " << c.wanted;
    } else {
      // A fatal check, because back() on the next line needs at least one reply.
      ASSERT_EQ(sent.size(), replies + 1) << c.current << " -> " << c.wanted;
      EXPECT_EQ(sent.back(), c.reply);
    }
    replies = sent.size();
  }
  ExpectNothingLogged();
}

// The listing of the root holds "." and ".." as well as the real entries. Order is left open, so
// the names are collected and sorted before they are compared.
TEST_F(FileHandlersTest, ListsEveryEntryWithTheServersLabels) {
  TQnFTPListItems listing;
  core_.QnFTPServerListDirectory(session_, "/", listing);
  std::vector<std::string> names;
  for (const auto& item : listing) {
    names.push_back(item->EntryName);
    EXPECT_EQ(item->OwnerLabel, "Brightfen");
    EXPECT_EQ(item->GroupLabel, "User");
    // The three rights strings are joined and compared at once: together they must give nine
    // characters with nothing withheld.
    EXPECT_EQ(item->OwnerRights + item->GroupRights + item->OtherRights, "rwxrwxrwx");
    EXPECT_GT(item->EntryTime, 0);
    if (item->EntryName == "a.txt") {
      // "hello" is five bytes long.
      EXPECT_EQ(item->EntrySize, 5);
      EXPECT_EQ(item->EntryKind, ekFile);
    }
    if (item->EntryName == "sub" || item->EntryName == "." || item->EntryName == "..") {
      EXPECT_EQ(item->EntryKind, ekDirectory) << item->EntryName;
    }
  }
  std::sort(names.begin(), names.end());
  // No "escape": a link that leads outside names nothing.
  EXPECT_THAT(names, ElementsAre(".", "..", "a.txt", "b.txt", "sub"));

  // A missing folder, a file named as a folder, and paths that leave the root give the same
  // result: an empty list with neither a reply nor a log line.
  for (const char* folder : {"/missing/", "/a.txt/", "/../", "/../outside/", "/escape/"}) {
    TQnFTPListItems nothing;
    core_.QnFTPServerListDirectory(session_, folder, nothing);
    EXPECT_EQ(nothing.Count(), 0) << folder;
  }
  EXPECT_THAT(core_.Replies(), IsEmpty());
  ExpectNothingLogged();
}

// Success hands over an open stream and writes one log line. A name that gives no file leaves the
// stream null and sends a 550 reply, whereas a file that exists but cannot be opened raises
// EFOpenError.
TEST_F(FileHandlersTest, RetrievesAFileOrAnswersThatItIsMissing) {
  std::unique_ptr<TStream> stream;
  core_.QnFTPServerRetrieveFile(session_, "/a.txt", stream);
  ASSERT_NE(stream, nullptr);
  // Eight zeroed bytes for a five-byte file: the bytes left over end the string for the comparison
  // below.
  char content[8] = {};
  EXPECT_EQ(stream->Read(content, sizeof content), 5);
  EXPECT_STREQ(content, "hello");
  // The log shows the path on disk, unlike the replies and error texts, which show the client's
  // path.
  EXPECT_THAT(LogAfterLogin(), ElementsAre("User : alice Retrieve File \"" + root_ + "/a.txt\""));

  // A second download while the first holds the file fails with the open error.
  std::unique_ptr<TStream> second;
  // The text is caught and examined instead of using EXPECT_THROW; only its beginning is compared,
  // leaving the system's reason after it open.
  try {
    core_.QnFTPServerRetrieveFile(session_, "/a.txt", second);
    FAIL() << "opened a file in use";
  } catch (const EFOpenError& error) {
    // The client's path: a reply never shows where the root lies.
    EXPECT_THAT(error.what(), StartsWith("Cannot open file \"/a.txt\". "));
  }
  EXPECT_EQ(second, nullptr);

  // A folder and an existing file outside the root get the same answer as a name that does not
  // exist, so the reply does not tell them apart.
  for (const char* name : {"/missing.txt", "/sub", "/../outside/secret.txt",
                           "/escape/secret.txt"}) {
    std::unique_ptr<TStream> none;
    core_.QnFTPServerRetrieveFile(session_, name, none);
    EXPECT_EQ(none, nullptr) << name;
    EXPECT_EQ(core_.Replies().back(), "550 " + std::string(name) + ": No such file or directory.\r\n");
  }
  // One reply for each of the four names above; the download that raised has added none. The log
  // likewise holds only the first download.
  EXPECT_EQ(core_.Replies().size(), 4u);
  EXPECT_EQ(LogAfterLogin().size(), 1u);
}

TEST_F(FileHandlersTest, GivesTheSizeOfFilesOnly) {
  struct Case {
    const char* name;
    int64_t size;
  };
  const Case kCases[] = {{"/a.txt", 5}, {"/sub/b.txt", 5}, {"/sub", -1}, {"/missing", -1},
                         {"/escape/secret.txt", -1}, {"/../outside/secret.txt", -1}};
  for (const Case& c : kCases) {
    // Set afresh for each case, so a size from the case before cannot pass for an answer. A
    // refused name must leave or put -1 here.
    int64_t size = -1;
    core_.QnFTPServerGetFileSize(session_, c.name, size);
    EXPECT_EQ(size, c.size) << c.name;
  }
  EXPECT_THAT(core_.Replies(), IsEmpty());
  ExpectNothingLogged();
}

// Setting a time works for files and folders, but asking for one gives a value for files only.
// Neither handler replies by itself: the outcome is in the flag or the optional.
TEST_F(FileHandlersTest, GivesAndSetsFileTimesBeneathTheRootOnly) {
  constexpr std::time_t kTime = 1046613909;
  bool done = false;
  core_.QnFTPServerSetFileTime(session_, "/sub/b.txt", kTime, done);
  EXPECT_TRUE(done);
  // The time is in whole seconds and is converted to the file clock, so the two can be compared
  // for equality.
  EXPECT_EQ(fs::last_write_time(root_ + "/sub/b.txt"),
            fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(kTime)));
  core_.QnFTPServerSetFileTime(session_, "/sub/deep", kTime, done);
  EXPECT_TRUE(done) << "a folder's time can be set too";
  EXPECT_THAT(LogAfterLogin(),
              ElementsAre("User : alice set modification time of \"" + root_ + "/sub/b.txt\"",
                          "User : alice set modification time of \"" + root_ + "/sub/deep\""));

  // Taken before the refused calls, so that a change made through the link or through ".." would
  // show up afterwards.
  const auto outside_time = fs::last_write_time(outside_ + "/secret.txt");
  for (const char* name : {"/missing", "/escape/secret.txt", "/../outside/secret.txt"}) {
    // The flag is still true from the call for "/sub/deep", so the first refusal here passes only
    // if the handler itself sets it to false.
    core_.QnFTPServerSetFileTime(session_, name, kTime, done);
    EXPECT_FALSE(done) << name;
  }
  EXPECT_EQ(fs::last_write_time(outside_ + "/secret.txt"), outside_time);

  struct Case {
    const char* name;
    std::optional<std::time_t> want;
  };
  // Depends on the calls above: the time expected for "/sub/b.txt" is the one set there.
  // "/sub/deep" had its time set as well, yet gives none when asked.
  const Case kCases[] = {{"/sub/b.txt", kTime},
                         {"/sub/deep", std::nullopt},
                         {"/missing", std::nullopt},
                         {"/escape/secret.txt", std::nullopt},
                         {"/../outside/secret.txt", std::nullopt}};
  for (const Case& c : kCases) {
    std::optional<std::time_t> time;
    core_.QnFTPServerGetFileTime(session_, c.name, time);
    EXPECT_EQ(time, c.want) << c.name;
  }
  EXPECT_THAT(core_.Replies(), IsEmpty());
}

// The third argument selects appending. Without it the old content goes: "new" over "hello" must
// give "new", not "newlo".
TEST_F(FileHandlersTest, StoresReplacingOrAppending) {
  std::unique_ptr<TStream> stream;
  core_.QnFTPServerStoreFile(session_, "/a.txt", false, stream);
  ASSERT_NE(stream, nullptr);
  stream->WriteBuffer("new", 3);
  // Destroying the stream closes the file, so the content can be read back and the next store can
  // open it.
  stream.reset();
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "new");

  core_.QnFTPServerStoreFile(session_, "/a.txt", true, stream);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Size(), 3);  // the content is kept; the server writes after it
  // Moves to the end before writing, as the caller is expected to do for an append. The three
  // bytes of "new" stay and the five of " more" follow.
  stream->Seek(0, TSeekOrigin::soEnd);
  stream->WriteBuffer(" more", 5);
  stream.reset();
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "new more");

  core_.QnFTPServerStoreFile(session_, "/sub/fresh.txt", true, stream);  // append creates
  ASSERT_NE(stream, nullptr);
  stream.reset();
  EXPECT_TRUE(fs::exists(root_ + "/sub/fresh.txt"));

  EXPECT_THAT(LogAfterLogin(), ElementsAre("User : alice Store File \"" + root_ + "/a.txt\"",
                                           "User : alice Store File \"" + root_ + "/a.txt\"",
                                           "User : alice Store File \"" + root_ + "/sub/fresh.txt\""));
  EXPECT_THAT(core_.Replies(), IsEmpty());
}

// Failures to store are raised with the client's path in the text. The type depends on the mode:
// for a file in use, replacing raises EFCreateError and appending raises EFOpenError.
TEST_F(FileHandlersTest, AStoreThatCannotCreateRaisesAndLogsNothing) {
  std::unique_ptr<TStream> stream;
  try {
    core_.QnFTPServerStoreFile(session_, "/missing/x.txt", false, stream);
    FAIL() << "created a file in a missing folder";
  } catch (const EFCreateError& error) {
    EXPECT_STREQ(error.what(),
                 "Cannot create file \"/missing/x.txt\". No such file or directory");
  }
  // An existing folder cannot be opened as a file to write, and this is reported as a failed
  // creation too.
  EXPECT_THROW(core_.QnFTPServerStoreFile(session_, "/sub", false, stream), EFCreateError);

  // A file held by a download can neither be replaced nor emptied.
  std::unique_ptr<TStream> download;
  // The stream stays alive to the end of the test, and with it the hold on the file that both
  // stores below run into.
  core_.QnFTPServerRetrieveFile(session_, "/b.txt", download);
  EXPECT_THROW(core_.QnFTPServerStoreFile(session_, "/b.txt", false, stream), EFCreateError);
  EXPECT_THROW(core_.QnFTPServerStoreFile(session_, "/b.txt", true, stream), EFOpenError);
  EXPECT_EQ(ReadFile(root_ + "/b.txt"), "top b");
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(LogAfterLogin().size(), 1u);  // the download only
}

// With the setting on, downloads of one file can be open side by side; by default the second one
// fails, as the retrieve test shows. Uploads remain exclusive in both directions.
TEST_F(FileHandlersTest, SharedDownloadsShareTheFileButNeverWithAnUpload) {
  TServerSettings settings;
  settings.shared_downloads = true;
  core_.ApplySettings(settings);

  std::vector<std::unique_ptr<TStream>> downloads(3);
  for (auto& download : downloads) {
    core_.QnFTPServerRetrieveFile(session_, "/a.txt", download);
    ASSERT_NE(download, nullptr);
  }
  char content[8] = {};
  EXPECT_EQ(downloads.back()->Read(content, sizeof content), 5);
  EXPECT_STREQ(content, "hello");

  // While any download holds the file, neither a replacing nor an appending
  // upload gets it, and its content stays whole.
  std::unique_ptr<TStream> upload;
  EXPECT_THROW(core_.QnFTPServerStoreFile(session_, "/a.txt", false, upload), EFCreateError);
  EXPECT_THROW(core_.QnFTPServerStoreFile(session_, "/a.txt", true, upload), EFOpenError);
  // Two of three downloads end here. The store that follows must still fail, since one remaining
  // reader is enough to keep the file.
  downloads.pop_back();
  downloads.pop_back();
  EXPECT_THROW(core_.QnFTPServerStoreFile(session_, "/a.txt", false, upload), EFCreateError);
  // Releases the last reader, after which the next store succeeds.
  downloads.clear();
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello");

  // A file being uploaded is served to no download.
  core_.QnFTPServerStoreFile(session_, "/a.txt", false, upload);
  ASSERT_NE(upload, nullptr);
  std::unique_ptr<TStream> download;
  // The upload is still open, so the download is refused even though sharing is switched on.
  EXPECT_THROW(core_.QnFTPServerRetrieveFile(session_, "/a.txt", download), EFOpenError);
  EXPECT_EQ(download, nullptr);
}

// The two ways out end differently. Climbing above the root with ".." leaves the stream null
// without an exception, while a path through the link raises EFCreateError, also when appending to
// a file that exists there.
TEST_F(FileHandlersTest, AStoreOutsideTheRootGetsNoStreamAndTouchesNothing) {
  std::unique_ptr<TStream> stream;
  core_.QnFTPServerStoreFile(session_, "/../outside/planted.txt", false, stream);
  EXPECT_EQ(stream, nullptr);
  EXPECT_THAT(core_.Replies(), IsEmpty());  // the server answers for a missing stream
  EXPECT_THROW(core_.QnFTPServerStoreFile(session_, "/escape/planted.txt", false, stream),
               EFCreateError);
  EXPECT_THROW(core_.QnFTPServerStoreFile(session_, "/escape/secret.txt", true, stream),
               EFCreateError);
  ExpectOutsideUntouched();
  ExpectNothingLogged();
}

// A taken name, whether file or folder, gives a null stream with no reply, no log line and no
// exception, so the caller can go on to another name. A missing parent folder raises instead,
// since another name in it would not help.
TEST_F(FileHandlersTest, AUniqueStoreNeverReplaces) {
  std::unique_ptr<TStream> stream;
  core_.QnFTPServerStoreUniqueFile(session_, "/a.txt", stream);
  EXPECT_EQ(stream, nullptr);  // the name is taken: the server tries another
  core_.QnFTPServerStoreUniqueFile(session_, "/sub", stream);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello");
  EXPECT_THAT(core_.Replies(), IsEmpty());
  ExpectNothingLogged();

  core_.QnFTPServerStoreUniqueFile(session_, "/Tmp7", stream);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(fs::exists(root_ + "/Tmp7"));
  EXPECT_THAT(LogAfterLogin(), ElementsAre("User : alice Store File \"" + root_ + "/Tmp7\""));
  EXPECT_THROW(core_.QnFTPServerStoreUniqueFile(session_, "/missing/Tmp1", stream),
               EFCreateError);
}

// The cases run in order on one tree: "/new" is made by the second and removed by the last, so
// reordering them changes the results. Successes are collected as expected log lines and refusals
// are matched against their reply.
TEST_F(FileHandlersTest, MakesAndRemovesFolders) {
  struct Case {
    bool make;
    const char* folder;
    const char* reply;  // "" when it succeeds
  };
  // "Directory exists" is reserved for a name that is a folder already; a file of that name gets
  // the general refusal. On removal, a folder that exists but may not go is told apart from a name
  // that is no folder within reach.
  const Case kCases[] = {
      {true, "/sub", "550 /sub: Directory exists.\r\n"},
      {true, "/new", ""},
      {true, "/none/child", "550 /none/child: Can not make Directory.\r\n"},
      {true, "/a.txt", "550 /a.txt: Can not make Directory.\r\n"},
      {true, "/../outside/new", "550 /../outside/new: Can not make Directory.\r\n"},
      {true, "/escape/new", "550 /escape/new: Can not make Directory.\r\n"},
      {false, "/sub", "550 /sub: Can not Remove Directory\r\n"},  // not empty
      {false, "/missing", "550 /missing: No such file or directory.\r\n"},
      {false, "/a.txt", "550 /a.txt: No such file or directory.\r\n"},
      {false, "/", "550 /: Can not Remove Directory\r\n"},  // never the root
      {false, "/../outside/dir", "550 /../outside/dir: No such file or directory.\r\n"},
      {false, "/escape/dir", "550 /escape/dir: No such file or directory.\r\n"},
      {false, "/new", ""},
  };
  std::vector<std::string> want_log;
  for (const Case& c : kCases) {
    const size_t replies = core_.Replies().size();
    std::string folder = c.folder;
    if (c.make) {
      core_.QnFTPServerMakeDirectory(session_, folder);
    } else {
      core_.QnFTPServerRemoveDirectory(session_, folder);
    }
    EXPECT_EQ(folder, c.folder);  // left unchanged
    if (*c.reply == '\0') {
      EXPECT_EQ(core_.Replies().size(), replies) << c.folder;
      // Rebuilds the expected line from the disk path, so that the final comparison also shows
      // that refused cases logged nothing.
      want_log.push_back(std::string("User : alice ") +
                         (c.make ? "make directory \"" : "remove directory \"") + root_ +
                         c.folder + "\"");
    } else {
      ASSERT_EQ(core_.Replies().size(), replies + 1) << c.folder;
      EXPECT_EQ(core_.Replies().back(), c.reply);
    }
  }
  EXPECT_EQ(LogAfterLogin(), want_log);
  EXPECT_FALSE(fs::exists(root_ + "/new"));
  EXPECT_TRUE(fs::is_directory(root_ + "/sub"));
  ExpectOutsideUntouched();
}

// The name is joined to the current folder even with a leading slash: "/b.txt" in "/sub" means
// "/sub/b.txt". A file b.txt lies in both folders, so deleting the wrong one would be noticed.
TEST_F(FileHandlersTest, DeletesBelowTheCurrentFolderEvenForAnAbsoluteName) {
  session_.SetCurrentDir("/sub");
  core_.QnFTPServerDeleteFile(session_, "/b.txt");
  EXPECT_FALSE(fs::exists(root_ + "/sub/b.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/b.txt"));
  EXPECT_THAT(LogAfterLogin(), ElementsAre("User : alice delete file \"" + root_ + "/sub/b.txt\""));
  EXPECT_THAT(core_.Replies(), IsEmpty());
}

TEST_F(FileHandlersTest, ADeleteOfNothingAnswersNotFound) {
  // Besides a missing name, these are a folder, two paths out of the root and an empty name. From
  // "/sub", the first ".." reaches the root and the second leaves it. The reply quotes the name as
  // it was sent, not joined to the current folder.
  for (const char* name : {"missing.txt", "deep", "../../outside/secret.txt",
                           "../escape/secret.txt", ""}) {
    session_.SetCurrentDir("/sub");
    core_.QnFTPServerDeleteFile(session_, name);
    EXPECT_EQ(core_.Replies().back(), "550 File \"" + std::string(name) + "\" not found\r\n");
  }
  EXPECT_EQ(core_.Replies().size(), 5u);
  EXPECT_TRUE(fs::is_directory(root_ + "/sub/deep"));
  ExpectOutsideUntouched();
  ExpectNothingLogged();
}

// "a.txt" NUL "b" is no name for "a.txt": each handler answers as for a
// missing name and touches nothing.
TEST_F(FileHandlersTest, ANameWithANulIsRefusedAndNeverCut) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of the literal, seven characters with the NUL. Built from a
  // plain char pointer, the string would end after "a.txt" and name the existing file.
  const std::string name = "a.txt\0b"s;
  core_.QnFTPServerDeleteFile(session_, name);
  // The reply shows the whole name, the NUL as "?".
  EXPECT_EQ(core_.Replies().back(), "550 File \"a.txt?b\" not found\r\n");
  std::unique_ptr<TStream> stream;
  core_.QnFTPServerRetrieveFile(session_, "/" + name, stream);
  EXPECT_FALSE(stream);
  EXPECT_EQ(core_.Replies().back(), "550 /a.txt?b: No such file or directory.\r\n");
  try {
    core_.QnFTPServerStoreFile(session_, "/" + name, false, stream);
    // Records the failure without leaving the test, so the rename and folder checks below still
    // run.
    ADD_FAILURE() << "stored";
  } catch (const EFCreateError& error) {
    EXPECT_STREQ(error.what(), "Cannot create file \"/a.txt?b\". No such file or directory");
  }
  // A NUL in the source is answered as a source that is not found; in the target, as a rename that
  // cannot be done.
  core_.QnFTPServerRenameFile(session_, name, "c.txt");
  EXPECT_THAT(core_.Replies().back(), StartsWith("550 File \""));
  core_.QnFTPServerRenameFile(session_, "a.txt", "c.txt\0d"s);
  EXPECT_THAT(core_.Replies().back(), StartsWith("550 Can not rename file : "));
  std::string folder = "/sub\0x"s;
  core_.QnFTPServerRemoveDirectory(session_, folder);
  EXPECT_THAT(core_.Replies().back(), StartsWith("550 /sub"));
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello");
  EXPECT_TRUE(fs::is_directory(root_ + "/sub"));
  EXPECT_FALSE(fs::exists(root_ + "/c.txt"));
  ExpectNothingLogged();
}

// Both names are taken below the current folder, and the log line gives both as disk paths.
TEST_F(FileHandlersTest, RenamesFilesBelowTheCurrentFolder) {
  session_.SetCurrentDir("/sub");
  core_.QnFTPServerRenameFile(session_, "b.txt", "c.txt");
  EXPECT_EQ(ReadFile(root_ + "/sub/c.txt"), "sub b");
  EXPECT_FALSE(fs::exists(root_ + "/sub/b.txt"));
  EXPECT_THAT(LogAfterLogin(), ElementsAre("User : alice rename file : \"" + root_ +
                                           "/sub/b.txt\" -> \"" + root_ + "/sub/c.txt\""));
  EXPECT_THAT(core_.Replies(), IsEmpty());
}

// A bad source is "not found", a bad target "can not rename", and both replies quote the source
// joined to the current folder, not the target. So "/sub//missing" in "/sub" becomes
// "/sub/sub/missing": the leading slash does not restart at the root and the doubled one is
// reduced, while ".." parts stay as sent.
TEST_F(FileHandlersTest, ARefusedRenameNamesTheSourcesFtpPath) {
  struct Case {
    const char* from;
    const char* to;
    const char* reply;
  };
  const Case kCases[] = {
      {"deep", "moved", "550 File \"/sub/deep\" not found\r\n"},  // folders are not renamed
      {"missing", "moved", "550 File \"/sub/missing\" not found\r\n"},
      {"", "moved", "550 File \"/sub/\" not found\r\n"},  // RNTO without RNFR
      {"/sub//missing", "moved", "550 File \"/sub/sub/missing\" not found\r\n"},
      {"../../outside/secret.txt", "stolen",
       "550 File \"/sub/../../outside/secret.txt\" not found\r\n"},
      {"../escape/secret.txt", "stolen", "550 File \"/sub/../escape/secret.txt\" not found\r\n"},
      {"b.txt", "../b.txt", "550 Can not rename file : /sub/b.txt\r\n"},  // the target exists
      {"b.txt", "../../outside/b.txt", "550 Can not rename file : /sub/b.txt\r\n"},
      {"b.txt", "../escape/b.txt", "550 Can not rename file : /sub/b.txt\r\n"},
  };
  for (const Case& c : kCases) {
    session_.SetCurrentDir("/sub");
    core_.QnFTPServerRenameFile(session_, c.from, c.to);
    EXPECT_EQ(core_.Replies().back(), c.reply) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(core_.Replies().size(), std::size(kCases));
  // Neither file may change: the case with "../b.txt" would have replaced this one if a rename
  // could overwrite.
  EXPECT_EQ(ReadFile(root_ + "/b.txt"), "top b");
  EXPECT_EQ(ReadFile(root_ + "/sub/b.txt"), "sub b");
  ExpectOutsideUntouched();
  ExpectNothingLogged();
}

// A CR or LF in a name breaks every listing line after it: no handler makes
// such a name, and listings leave out those already there, with a log line.
TEST_F(FileHandlersTest, NamesWithALineBreakAreNeitherMadeNorListed) {
  const std::string kRefused = "553 Requested action not taken. File name not allowed.\r\n";
  auto sorted_names = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  // Reads the folder from disk rather than through the server, so "escape" appears here although
  // the server's own listing leaves it out.
  auto RootNames = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  std::unique_ptr<TStream> stream;
  for (const char* name : {"/new\rname.txt", "/sub/new\nname.txt"}) {
    for (const bool append : {false, true}) {
      core_.QnFTPServerStoreFile(session_, name, append, stream);
      EXPECT_EQ(stream, nullptr) << name;
      stream.reset();
    }
    std::string folder = name;
    core_.QnFTPServerMakeDirectory(session_, folder);
    // Skips the leading slash, which gives a name below the current folder "/".
    core_.QnFTPServerRenameFile(session_, "a.txt", name + 1);
  }
  // Two names, each with two stores, one new folder and one rename, make eight refusals with the
  // same text.
  EXPECT_EQ(core_.Replies(), std::vector<std::string>(8, kRefused));
  EXPECT_EQ(ReadFile(root_ + "/a.txt"), "hello");
  EXPECT_THAT(sorted_names(RootNames()), ElementsAre("a.txt", "b.txt", "escape", "sub"));
  ExpectNothingLogged();

  // Written straight to disk, since the handlers refuse to create such names.
  WriteFile(root_ + "/sub/bad\r\nname", "x");
  WriteFile(root_ + "/sub/bad\nname", "x");
  TQnFTPListItems listing;
  core_.QnFTPServerListDirectory(session_, "/sub/", listing);
  std::vector<std::string> listed;
  for (const auto& item : listing) listed.push_back(item->EntryName);
  EXPECT_THAT(sorted_names(listed), ElementsAre(".", "..", "b.txt", "deep"));

  std::unique_ptr<TQnFTPListSource> source;
  core_.QnFTPServerOpenDirectoryListing(session_, "/sub/", source);
  ASSERT_NE(source, nullptr);
  listed.clear();
  // The item is replaced after each round, so no field of one entry is carried over into the next.
  for (TQnFTPListItem item; source->Next(item); item = TQnFTPListItem()) {
    listed.push_back(item.EntryName);
  }
  EXPECT_THAT(sorted_names(listed), ElementsAre(".", "..", "b.txt", "deep"));
  const std::string kLeftOut = "Listing of \"" + root_ + "/sub/\" leaves out \"bad";
  const std::string kWhy = "name\": the name holds a line break";
  EXPECT_THAT(sorted_names(LogAfterLogin()),
              ElementsAre(kLeftOut + "??" + kWhy, kLeftOut + "??" + kWhy, kLeftOut + "?" + kWhy,
                          kLeftOut + "?" + kWhy));
}

TEST_F(FileHandlersTest, AReplyIsSplitAtTheLineBreaksOfItsMessage) {
  // Each line of the message carries the code; a hyphen after it marks that more follows, and a
  // space marks the last line.
  core_.SendCodeReply(session_, "550", "first\r\nsecond");
  EXPECT_THAT(core_.Replies(), ElementsAre("550-first\r\n550 second\r\n"));
}

TEST_F(FileHandlersTest, ClientTextCannotBreakALogLine) {
  TQnFTPServerThread session;
  // CR, LF and the escape character each become one "?", and printable text stays, so "\x1b[2J" is
  // logged as "?[2J". The whole name must remain on a single log line.
  session.SetUsername("mallory\r\nUser : admin delete file \"/etc\"\x1b[2J");
  core_.QnFTPServerAfterUserLogin(session);
  EXPECT_EQ(log_.Lines().back(),
            "User : mallory??User : admin delete file \"/etc\"?[2J Login in Home Directory \"/\"");
}

// Twenty threads share one core and one log, each with a session of its own. Every expected line
// must appear once and unbroken; the order between sessions is left open.
TEST_F(FileHandlersTest, TwentySessionsLogTwentyWholeLines) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    // The number is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i] {
      TQnFTPServerThread session;
      session.SetUsername("user" + std::to_string(i));
      // A session reaches the file handlers only with its home opened.
      core_.QnFTPServerAfterUserLogin(session);
      std::string folder = "/folder" + std::to_string(i);
      core_.QnFTPServerMakeDirectory(session, folder);
    });
  }
  // All threads must have ended before the log is read, and before the fixture they use is taken
  // down.
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> lines;
  for (const std::string& line : LogAfterLogin()) {
    // Drops the login lines, which fall between the others at unpredictable places, and keeps the
    // twenty about folders.
    if (line.find(" Login in ") == std::string::npos) lines.push_back(line);
  }
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back("User : user" + std::to_string(i) + " make directory \"" + root_ + "/folder" +
                   std::to_string(i) + "\"");
  }
  // Both lists are sorted the same way, so it does not matter that "user10" comes before "user2"
  // as text.
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

}  // namespace
