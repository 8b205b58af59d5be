#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/date_time.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr const char* kListOpening = "125 File status okay; about to open data connection.\r\n";

class ListingTest : public FtpServerTest {
 protected:
  ListingTest() {
    tree_.AddFolder("/pub");
    server_.OnListDirectory = [this](TQnFTPServerThread&, const std::string& path,
                                     TQnFTPListItems& items) {
      tree_.Record("list " + path);
      // A fixed date in 2024 makes docs, from March 2024, show its time and a.txt, from 2003, show
      // its year, whenever the test runs.
      items.Clock = [] { return EncodeDateTime(2024, 6, 1, 12, 0, 0, 0); };
      // The path is recorded before this check, so other folders still appear in the log and are
      // listed as empty. The second spelling is the one the DOS test gets.
      if (path != "/pub/" && path != "/pub/\\") return;
      AddEntry(items, "docs", ekDirectory, 0, EncodeDateTime(2024, 3, 2, 14, 5, 0, 0));
      AddEntry(items, "a.txt", ekFile, 1234, EncodeDateTime(2003, 3, 2, 14, 5, 0, 0));
    };
  }

  static void AddEntry(TQnFTPListItems& items, const char* name, TQnFTPEntryKind kind, int64_t size,
                       TDateTime time) {
    TQnFTPListItem& entry = items.Add();
    entry.EntryName = name;
    entry.EntryKind = kind;
    entry.EntrySize = size;
    entry.EntryTime = time;
    entry.OwnerLabel = "Brightfen";
    entry.GroupLabel = "User";
    entry.OwnerRights = entry.GroupRights = entry.OtherRights = "rwx";
    // The raw text differs from each formatted line, so a test can tell which of the two was sent.
    entry.LineText = std::string("raw ") + name;
  }

};

TEST_F(ListingTest, ListsAndNamesInTheHandlersOrder) {
  std::unique_ptr<FtpControl> control = LoggedInAt("/pub");
  struct Case {
    const char* line;
    const char* event;
    std::string want;
  };
  const Case kCases[] = {
      {"LIST", "list /pub/",
       "drwxrwxrwx   1 Brightfen     User      512 Mar 02 14:05 docs\r\n"
       "-rwxrwxrwx   1 Brightfen     User     1234 Mar 02 2003  a.txt\r\n"},
      {"NLST", "list /pub/", "docs\r\na.txt\r\n"},
      {"LIST sub", "list /pub/sub/", ""},
      {"NLST sub", "list /pub/sub/", ""},
      {"LIST -la", "list /pub/-la/", ""},  // options are path text
      {"list /pub", "list /pub/",
       "drwxrwxrwx   1 Brightfen     User      512 Mar 02 14:05 docs\r\n"
       "-rwxrwxrwx   1 Brightfen     User     1234 Mar 02 2003  a.txt\r\n"},
  };
  for (const Case& c : kCases) {
    tree_.ClearLog();
    EXPECT_EQ(PassiveListing(*control, c.line), c.want) << c.line;
    EXPECT_EQ(tree_.Log(), std::vector<std::string>{c.event}) << c.line;
  }
}

TEST_F(ListingTest, DosStyleAppendsTheBackslash) {
  server_.SetEmulateSystem(ftpsDOS);
  // Under DOS, CWD resolves with "\": set the directory through the handler.
  server_.OnAfterUserLogin = [](TQnFTPServerThread& session) { session.SetCurrentDir("/pub"); };
  std::unique_ptr<FtpControl> control = LoggedIn();
  tree_.ClearLog();
  EXPECT_EQ(PassiveListing(*control, "LIST"),
            "03-02-24  02:05p       <DIR>           docs\r\n"
            "03-02-03  02:05p                 1234  a.txt\r\n");
  EXPECT_EQ(tree_.Log(), std::vector<std::string>{"list /pub/\\"});
}

TEST_F(ListingTest, OtherSystemsUseTheCustomFormatOrTheRawLine) {
  server_.SetEmulateSystem(ftpsOther);
  std::unique_ptr<FtpControl> control = LoggedInAt("/pub");
  EXPECT_EQ(PassiveListing(*control, "LIST"), "raw docs\r\nraw a.txt\r\n");

  server_.SetActive(false);
  server_.OnGetCustomListFormat = [this](TQnFTPServer& sender, TQnFTPListItem& item,
                                         std::string& text) {
    EXPECT_EQ(&sender, &server_);
    text = "<" + item.EntryName + ">";
  };
  control = LoggedInAt("/pub");
  EXPECT_EQ(PassiveListing(*control, "LIST"), "<docs>\r\n<a.txt>\r\n");
}

// One well-formed multi-line reply, so that a client takes none of the listing
// lines for the reply to its next command.
TEST_F(ListingTest, StatListsOnTheControlConnectionAsOneReply) {
  std::unique_ptr<FtpControl> control = LoggedInAt("/pub");
  EXPECT_EQ(control->Command("STAT"),
            "211-File status okay; about to open data connection.\r\n"
            "drwxrwxrwx   1 Brightfen     User      512 Mar 02 14:05 docs\r\n"
            "-rwxrwxrwx   1 Brightfen     User     1234 Mar 02 2003  a.txt\r\n"
            "211 End of Status\r\n");
  EXPECT_EQ(control->Command("STAT sub"),
            "211-File status okay; about to open data connection.\r\n211 End of Status\r\n");
  EXPECT_EQ(control->Command("PWD"), "257 \"/pub\" is  is working directory.\r\n");
  EXPECT_EQ(tree_.Log(), (std::vector<std::string>{"list /pub/", "list /pub/sub/"}));

  // A line that begins with three digits is set off by a blank: "211 x" as a
  // raw line would otherwise end the reply.
  server_.SetActive(false);
  server_.SetEmulateSystem(ftpsOther);
  server_.OnListDirectory = [](TQnFTPServerThread&, const std::string&, TQnFTPListItems& items) {
    for (const char* name : {"211 End", "12-03-24", "2024 notes"}) items.Add().EntryName = name;
  };
  server_.OnGetCustomListFormat = [](TQnFTPServer&, TQnFTPListItem& item, std::string& text) {
    text = item.EntryName;
  };
  control = LoggedInAt("/pub");
  EXPECT_EQ(control->Command("STAT"),
            "211-File status okay; about to open data connection.\r\n"
            " 211 End\r\n12-03-24\r\n 2024 notes\r\n211 End of Status\r\n");
}

TEST_F(ListingTest, WithoutTheListingEventTheSessionEnds) {
  server_.OnListDirectory = nullptr;
  std::unique_ptr<FtpControl> control = LoggedIn();
  control->Send("STAT");
  // ReadLine is used because the reply is never finished: the session ends after the opening line,
  // and no "211 " line follows.
  EXPECT_EQ(control->ReadLine(), "211-File status okay; about to open data connection.");
  EXPECT_TRUE(control->ClosedByServer());

  control = LoggedIn();
  // The port is not used. The passive channel only has to exist for NLST to get as far as its
  // opening reply.
  PassivePort(control->Command("PASV"));
  EXPECT_EQ(control->Command("NLST"), kListOpening);
  EXPECT_TRUE(control->ClosedByServer());
}

}  // namespace
