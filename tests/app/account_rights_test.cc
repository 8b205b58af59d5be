// Homes and rights of Users.ini as the application's file handlers apply them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ftp/ftp_list_item.h"
#include "ftp/ftp_machine_listing.h"
#include "ftp/ftp_server_thread.h"
#include "ftp/user_settings.h"
#include "platform/stream.h"
#include "tests/app/temp_folder.h"
#include "tests/app/test_core.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The whole reply with its line end, because the tests compare it for equality and not as a part
// of a longer text.
constexpr const char* kDenied = "550 Permission denied.\r\n";

// root: top.txt, homes/alice/in.txt, homes/alice/sub/, homes/alice/tobob ->
// ../bob, homes/bob/secret.txt.
class AccountRightsTest : public ::testing::Test {
 protected:
  // Folders come before files, since WriteFile does not create them, and the server root is set
  // once the tree stands.
  void SetUp() override {
    fs::create_directories(root_ + "/homes/alice/sub");
    fs::create_directories(root_ + "/homes/bob");
    WriteFile(root_ + "/top.txt", "top");
    WriteFile(root_ + "/homes/alice/in.txt", "in");
    WriteFile(root_ + "/homes/bob/secret.txt", "secret");
    // The link's text is relative to the folder that holds it, homes/alice, so it leads to
    // homes/bob: inside the server root but outside alice's home.
    fs::create_directory_symlink("../bob", root_ + "/homes/alice/tobob");
    core_.SetServerRoot(root_);
  }

  // Replaces an existing file's content. The folder must exist already. Closing the file flushes
  // it, so size checks that follow see the full text.
  static void WriteFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  // Logs `session` in as `user` with `users_ini` in force; false when the
  // log-in was refused.
  bool LogIn(TQnFTPServerThread& session, const std::string& user, const std::string& users_ini) {
    // The settings go in before the log-in handler runs, as it is expected to apply them to the
    // session. They replace those of an earlier LogIn in the same test.
    core_.QnFTPServer().SetUserSettings(TQnUserSettings::Parse(users_ini, "Users.ini"));
    session.SetUsername(user);
    // A successful log-in adds no reply here, so an unchanged count means success. Counting from
    // this point keeps replies to earlier commands out of the result.
    const size_t replies = core_.Replies().size();
    core_.QnFTPServerAfterUserLogin(session);
    return core_.Replies().size() == replies;
  }

  std::string LastReply() const {
    const std::vector<std::string> replies = core_.Replies();
    return replies.empty() ? std::string() : replies.back();
  }

  // The order of these members matters: root_ and core_ are built from base_, and core_ is given
  // log_ and view_. Destruction runs backwards, so the core goes before the things it was given
  // and the folder goes last.
  TTempFolder base_;
  const std::string root_ = base_ / "root";
  TMemoryLog log_;
  TRecordingView view_;
  TTestCore core_{log_, view_, base_.Path().string()};
  TQnFTPServerThread session_;
};

TEST_F(AccountRightsTest, AHomeIsTheAccountsRootAndNothingLeadsAboveIt) {
  ASSERT_TRUE(LogIn(session_, "alice", "[*]\nHome=/homes/%u\n"));
  // `%u` became the user name: /homes/%u gives /homes/alice, placed under the server root and
  // ended with a delimiter.
  EXPECT_EQ(session_.HomeDir(), root_ + "/homes/alice/");
  std::unique_ptr<TStream> stream;
  core_.QnFTPServerRetrieveFile(session_, "/in.txt", stream);
  EXPECT_NE(stream, nullptr);
  // A climb above the home, a link beside it and the root's own files name
  // nothing.
  for (const char* path : {"/../bob/secret.txt", "/tobob/secret.txt", "/top.txt", "/../../top.txt"}) {
    // Emptied first, so that a null stream afterwards shows this call opened nothing, not that an
    // old stream was left over.
    stream.reset();
    core_.QnFTPServerRetrieveFile(session_, path, stream);
    EXPECT_EQ(stream, nullptr) << path;
    // The answer is that of a missing file and not kDenied, so it does not reveal that bob's file
    // or top.txt exists.
    EXPECT_THAT(LastReply(), HasSubstr("No such file or directory")) << path;
    core_.QnFTPServerHashFile(session_, path, stream);
    EXPECT_EQ(stream, nullptr) << "HASH " << path;
    EXPECT_THAT(LastReply(), HasSubstr("No such file or directory")) << "HASH " << path;
  }
  core_.QnFTPServerHashFile(session_, "/in.txt", stream);
  EXPECT_NE(stream, nullptr);
  TQnFTPListItems listing;
  core_.QnFTPServerListDirectory(session_, "/", listing);
  bool saw_in = false;
  for (const auto& item : listing) saw_in |= item->EntryName == "in.txt";
  EXPECT_TRUE(saw_in);
}

TEST_F(AccountRightsTest, AMissingHomeRefusesTheLogInUnlessItIsToBeMade) {
  EXPECT_FALSE(LogIn(session_, "carol", "[*]\nHome=/homes/%u\n"));
  EXPECT_EQ(LastReply(), "530 Not logged in.\r\n");
  // The opening quote stands right before /homes, so the log names the home as Users.ini gives it,
  // without the server root's place on disk.
  EXPECT_THAT(log_.Lines().back(), HasSubstr("\"/homes/carol\" does not exist"));
  EXPECT_FALSE(fs::exists(root_ + "/homes/carol"));

  // A fresh session, so nothing of the refused log-in carries over.
  TQnFTPServerThread second;
  EXPECT_TRUE(LogIn(second, "carol", "[*]\nHome=/homes/new/%u\nCreateHome=1\n"));
  // Neither `new` nor `carol` existed before, so CreateHome has to make the missing parent as
  // well.
  EXPECT_TRUE(fs::is_directory(root_ + "/homes/new/carol"));
}

// Every command's right, taken away alone: that command is refused with 550
// and touches nothing; with that right alone it is not refused.
TEST_F(AccountRightsTest, EachCommandNeedsItsRight) {
  using Run = std::function<void(TfmQNTFTPServer&, TQnFTPServerThread&)>;
  struct Case {
    // May be a list: its last word is the one taken away for the refused run, while the allowed
    // run is granted the whole list. Overwriting needs this, as it takes upload and overwrite
    // together.
    const char* right;  // taken away: refused
    const char* what;
    Run run;
    // Looks at the disk after the refused run. Cases that just return true make no check there and
    // rely on the reply alone.
    std::function<bool()> untouched;
  };
  const std::string home = root_ + "/homes/alice";
  // The paths are the client's, with alice's home as `/`; the probes use the real path and hold
  // their own copy of `home`. For "STOR over" the expected size 2 is the length of the text "in",
  // which a truncated file would not have.
  const Case kCases[] = {
      {"download", "RETR", [](auto& c, auto& s) { std::unique_ptr<TStream> v; c.QnFTPServerRetrieveFile(s, "/in.txt", v); },
       [] { return true; }},
      {"download", "HASH", [](auto& c, auto& s) { std::unique_ptr<TStream> v; c.QnFTPServerHashFile(s, "/in.txt", v); },
       [] { return true; }},
      {"upload", "STOR new", [](auto& c, auto& s) { std::unique_ptr<TStream> v; c.QnFTPServerStoreFile(s, "/new.txt", false, v); },
       [home] { return !fs::exists(home + "/new.txt"); }},
      {"upload, overwrite", "STOR over", [](auto& c, auto& s) { std::unique_ptr<TStream> v; c.QnFTPServerStoreFile(s, "/in.txt", false, v); },
       [home] { return fs::file_size(home + "/in.txt") == 2; }},
      {"append", "APPE", [](auto& c, auto& s) { std::unique_ptr<TStream> v; c.QnFTPServerStoreFile(s, "/in.txt", true, v); },
       [] { return true; }},
      {"upload", "STOU", [](auto& c, auto& s) { std::unique_ptr<TStream> v; c.QnFTPServerStoreUniqueFile(s, "/Tmp1", v); },
       [home] { return !fs::exists(home + "/Tmp1"); }},
      {"delete", "DELE", [](auto& c, auto& s) { c.QnFTPServerDeleteFile(s, "in.txt"); },
       [home] { return fs::exists(home + "/in.txt"); }},
      {"rename", "RNTO", [](auto& c, auto& s) { c.QnFTPServerRenameFile(s, "in.txt", "out.txt"); },
       [home] { return fs::exists(home + "/in.txt"); }},
      {"mkdir", "MKD", [](auto& c, auto& s) { std::string d = "/made"; c.QnFTPServerMakeDirectory(s, d); },
       [home] { return !fs::exists(home + "/made"); }},
      {"rmdir", "RMD", [](auto& c, auto& s) { std::string d = "/sub"; c.QnFTPServerRemoveDirectory(s, d); },
       [home] { return fs::exists(home + "/sub"); }},
      {"settime", "MFMT", [](auto& c, auto& s) { bool done = false; c.QnFTPServerSetFileTime(s, "/in.txt", 0, done); },
       [home] { return fs::last_write_time(home + "/in.txt") != fs::file_time_type(); }},
      {"list", "LIST", [](auto& c, auto& s) { TQnFTPListItems l; c.QnFTPServerListDirectory(s, "/", l); },
       [] { return true; }},
      {"list", "SIZE", [](auto& c, auto& s) { int64_t size = -1; c.QnFTPServerGetFileSize(s, "/in.txt", size); },
       [] { return true; }},
      {"list", "MDTM", [](auto& c, auto& s) { std::optional<std::time_t> t; c.QnFTPServerGetFileTime(s, "/in.txt", t); },
       [] { return true; }},
  };
  const char* kAllWords = "list, download, upload, overwrite, append, delete, rename, mkdir, rmdir, settime";
  for (const Case& c : kCases) {
    // Each case starts from the same home: the one before may have changed it.
    fs::remove_all(home);
    // Makes the home again together with `sub`. The removal took the link tobob but not the folder
    // it points to, and the link is not put back, so the cases must not count on it.
    fs::create_directories(home + "/sub");
    WriteFile(home + "/in.txt", "in");
    std::string without = kAllWords;
    // Takes the word after the last space: "upload, overwrite" has it at index 7, which gives
    // "overwrite". With no space rfind returns npos, and npos + 1 wraps to 0, so "download" is
    // taken whole.
    const std::string taken = std::string(c.right).substr(std::string(c.right).rfind(' ') + 1);
    // Erases the first match, which is right as long as no word in kAllWords also occurs inside an
    // earlier one. The commas stay: without upload the line reads "list, download, , overwrite",
    // and the log-in must accept that empty entry.
    without.erase(without.find(taken), taken.size());
    TQnFTPServerThread denied;
    ASSERT_TRUE(LogIn(denied, "alice", "[alice]\nHome=/homes/alice\nRights=" + without + "\n"));
    // The refused run goes first, while the home is fresh; having changed nothing, it leaves the
    // same files for the allowed run.
    c.run(core_, denied);
    EXPECT_EQ(LastReply(), kDenied) << c.what << " without " << c.right;
    EXPECT_TRUE(c.untouched()) << c.what;

    TQnFTPServerThread allowed;
    ASSERT_TRUE(LogIn(allowed, "alice", std::string("[alice]\nHome=/homes/alice\nRights=") + c.right + "\n"));
    const size_t replies = core_.Replies().size();
    c.run(core_, allowed);
    // The count is needed because the refused run's kDenied is still the last reply when the
    // allowed command stays silent. Other error replies pass too, since only the right is tested
    // here.
    EXPECT_TRUE(core_.Replies().size() == replies || LastReply() != kDenied)
        << c.what << " with " << c.right << ": " << LastReply();
  }
}

TEST_F(AccountRightsTest, ADropBoxIsEnteredAndWrittenButNotRead) {
  fs::create_directories(root_ + "/homes/alice/drop/deep");
  WriteFile(root_ + "/homes/alice/drop/theirs.txt", "theirs");
  ASSERT_TRUE(LogIn(session_, "alice",
                    "[alice]\nHome=/homes/alice\nRights=none\nRights /drop = upload\n"));
  std::string folder = "/drop";
  // The folder is passed by reference and must come back as it was. With no reply given either,
  // entering counts as accepted although /drop grants upload alone.
  core_.QnFTPServerChangeDirectory(session_, folder);
  EXPECT_EQ(folder, "/drop");
  EXPECT_TRUE(core_.Replies().empty());
  std::unique_ptr<TStream> stream;
  core_.QnFTPServerStoreFile(session_, "/drop/mine.txt", false, stream);
  EXPECT_NE(stream, nullptr);
  // Lets go of the upload's stream before the next command uses the same variable.
  stream.reset();
  core_.QnFTPServerRetrieveFile(session_, "/drop/theirs.txt", stream);
  EXPECT_EQ(LastReply(), kDenied);
  TQnFTPListItems listing;
  // The folder holds at least theirs.txt and deep, so an empty listing comes from the missing list
  // right and not from an empty folder.
  core_.QnFTPServerListDirectory(session_, "/drop", listing);
  EXPECT_EQ(listing.Count(), 0);
  // Where no folder at or below grants anything, there is no way in.
  folder = "/sub";
  // /sub exists from SetUp, so the refusal is about rights and not about a missing folder.
  core_.QnFTPServerChangeDirectory(session_, folder);
  EXPECT_EQ(LastReply(), kDenied);
}

TEST_F(AccountRightsTest, MachineListingsShowWhatTheAccountMayDo) {
  ASSERT_TRUE(LogIn(session_, "alice",
                    "[alice]\nHome=/homes/alice\nRights=read\nRights /sub = list, upload, mkdir\n"));
  TQnFTPListItems listing;
  core_.QnFTPServerListDirectory(session_, "/", listing);
  std::vector<std::string> lines;
  for (const auto& item : listing) {
    // Leaves out the home's other entry, the link tobob, whose line is not under test.
    if (item->EntryName == "in.txt" || item->EntryName == "sub") {
      lines.push_back(MachineListingLine(*item, mfPerm, "", item->EntryName));
    }
  }
  // Sorting frees the test from the order of the listing; "perm=e" comes before "perm=r".
  std::sort(lines.begin(), lines.end());
  // The folder's own line replaces the home's `read`: it can be entered (e), listed (l), given new
  // files (c) and new folders (m). The file in the home gets r alone, with no letter for writing,
  // renaming or deleting.
  EXPECT_THAT(lines, ElementsAre("perm=elcm; sub", "perm=r; in.txt"));
}

}  // namespace
