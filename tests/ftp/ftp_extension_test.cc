/*
 * Runs an FTP server with Extensions on and compares its replies to the extension commands. The
 * fixture's listing and file-time handlers answer from fixed data and record the paths they are
 * asked for, so a test can check both the reply and the events behind it. Steps of a table share a
 * control connection, so a CWD or OPTS holds for the steps after it. The tests at the end call the
 * machine listing functions directly, without a server.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ftp/ftp_machine_listing.h"
#include "platform/date_time.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr std::time_t kDocsTime = 1709388300;  // 2024-03-02 14:05:00 UTC
constexpr std::time_t kFileTime = 1046613900;  // 2003-03-02 14:05:00 UTC

constexpr const char* kFeatures =
    "211-Features:\r\n"
    " EPRT\r\n"
    " EPSV\r\n"
    " MDTM\r\n"
    " MFMT\r\n"
    " MLST type*;size*;modify*;perm*;unix.mode*;\r\n"
    " REST STREAM\r\n"
    " SIZE\r\n"
    " TVFS\r\n"
    " UTF8\r\n"
    "211 End\r\n";

// A server with Extensions on over a tree of "/" holding "pub" (a folder with
// "docs" and "a.txt") and "f.txt"; the file-time events answer for /pub/a.txt.
class ExtensionTest : public FtpServerTest {
 protected:
  ExtensionTest() {
    server_.SetExtensions(true);
    // A folder arrives with a trailing slash. For a path that is neither of the two below no entry
    // is added, and the server sees an empty listing.
    server_.OnListDirectory = [this](TQnFTPServerThread&, const std::string& path,
                                     TQnFTPListItems& items) {
      tree_.Record("list " + path);
      // A fixed present, so that whether LIST prints a time or a year does not depend on the day
      // of the run.
      items.Clock = [] { return EncodeDateTime(2024, 6, 1, 12, 0, 0, 0); };
      if (path == "/") {
        AddEntry(items, ".", ekDirectory, 0, kDocsTime);
        AddEntry(items, "pub", ekDirectory, 0, kDocsTime);
        AddEntry(items, "f.txt", ekFile, 7, kDocsTime);
      } else if (path == "/pub/") {
        AddEntry(items, ".", ekDirectory, 0, kDocsTime);
        AddEntry(items, "..", ekDirectory, 0, kDocsTime);
        AddEntry(items, "docs", ekDirectory, 0, kDocsTime);
        AddEntry(items, "a.txt", ekFile, 1234, kFileTime);
      }
    };
    server_.OnGetFileSize = [](TQnFTPServerThread&, const std::string&, int64_t&) {};
    server_.OnGetFileTime = [this](TQnFTPServerThread&, const std::string& path,
                                   std::optional<std::time_t>& time) {
      tree_.Record("time " + path);
      // For other paths the optional stays empty, which MDTM answers with 550.
      if (path == "/pub/a.txt") time = kFileTime;
    };
    // Changes no time and just reports through done whether it accepts the path; false makes MFMT
    // answer 550.
    server_.OnSetFileTime = [this](TQnFTPServerThread&, const std::string& path, std::time_t time,
                                   bool& done) {
      tree_.Record("set " + path + " " + std::to_string(time));
      done = path == "/pub/a.txt";
    };
    tree_.AddFolder("/pub");
  }

  static void AddEntry(TQnFTPListItems& items, const char* name, TQnFTPEntryKind kind, int64_t size,
                       std::time_t time) {
    TQnFTPListItem& entry = items.Add();
    entry.EntryName = name;
    entry.EntryKind = kind;
    entry.EntrySize = size;
    // One instant in two forms: the local date and time, and the UTC file time that the modify
    // fact takes when it is set.
    entry.EntryTime = FileTimeToLocalDateTime(time);
    entry.EntryFileTime = time;
    entry.OwnerLabel = "Brightfen";
    entry.GroupLabel = "User";
    entry.OwnerRights = entry.GroupRights = entry.OtherRights = "rwx";
  }
};

TEST_F(ExtensionTest, FeatListsWhatIsOnAlsoBeforeLogIn) {
  std::unique_ptr<FtpControl> control = Connect();
  EXPECT_EQ(control->Command("FEAT"), kFeatures);
  EXPECT_EQ(control->Command("OPTS UTF8 ON"), "200 UTF8 set to on.\r\n");
  EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
}

TEST_F(ExtensionTest, OptsSetsUtf8AndTheMlstFacts) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  // Order matters: an MLST step shows the facts chosen by the OPTS step before it. Unknown names
  // are dropped and the reply uses the server's own order, so Size;TYPE;bogus; becomes type;size;.
  // With no facts left the entry line keeps its leading blank and the blank before the path, hence
  // two.
  const Step kCases[] = {
      {"OPTS UTF8 ON", "200 UTF8 set to on.\r\n"},
      {"opts utf8 off", "200 UTF8 set to off.\r\n"},
      {"OPTS UTF8", "501 Syntax error in parameters or arguments.\r\n"},
      {"OPTS UTF8 MAYBE", "501 Syntax error in parameters or arguments.\r\n"},
      {"OPTS MODE Z", "501 Option not understood.\r\n"},
      {"OPTS", "501 Option not understood.\r\n"},
      {"OPTS MLST Size;TYPE;bogus;", "200 MLST OPTS type;size;\r\n"},
      {"MLST /pub/a.txt",
       "250-Listing /pub/a.txt\r\n type=file;size=1234; /pub/a.txt\r\n250 End\r\n"},
      {"OPTS MLST", "200 MLST OPTS\r\n"},
      {"MLST /pub/a.txt", "250-Listing /pub/a.txt\r\n  /pub/a.txt\r\n250 End\r\n"},
  };
  for (const Step& step : kCases) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  const std::string features = control->Command("FEAT");
  EXPECT_NE(features.find(" MLST type;size;modify;perm;unix.mode;\r\n"), std::string::npos)
      << features;
  // A new log-in starts from every fact again.
  control->Command("OPTS MLST type;");
  control->Command("REIN");
  // Checked right after REIN with no USER between, so REIN itself does the reset.
  EXPECT_EQ(control->Command("FEAT"), kFeatures);
}

TEST_F(ExtensionTest, MdtmAndMfmtWorkOnTheResolvedPath) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("CWD /pub"), "250 CWD Command successful.\r\n");
  tree_.ClearLog();
  // MFMT wants fourteen digits that form a real date and time, then a blank and a name that may
  // hold blanks. A fraction is accepted and dropped but needs a digit after its dot. February 30,
  // month 13 and hour 24 are refused.
  const Step kCases[] = {
      {"MDTM a.txt", "213 20030302140500\r\n"},
      {"MDTM /pub/a.txt", "213 20030302140500\r\n"},
      {"MDTM docs", "550 Could not get file modification time.\r\n"},
      {"MDTM", "550 Could not get file modification time.\r\n"},
      {"MFMT 20240102030405 a.txt", "213 Modify=20240102030405; a.txt\r\n"},
      {"MFMT 20240102030405.123 a.txt", "213 Modify=20240102030405; a.txt\r\n"},
      {"MFMT 20240102030405 name with blanks", "550 Could not set file modification time.\r\n"},
      {"MFMT 20240102030405", "501 Syntax error in parameters or arguments.\r\n"},
      {"MFMT 2024010203040 a.txt", "501 Syntax error in parameters or arguments.\r\n"},
      {"MFMT 20240230030405 a.txt", "501 Syntax error in parameters or arguments.\r\n"},
      {"MFMT 20241302030405 a.txt", "501 Syntax error in parameters or arguments.\r\n"},
      {"MFMT 20240102240000 a.txt", "501 Syntax error in parameters or arguments.\r\n"},
      {"MFMT 2024010203040x a.txt", "501 Syntax error in parameters or arguments.\r\n"},
      {"MFMT 20240102030405. a.txt", "501 Syntax error in parameters or arguments.\r\n"},
  };
  for (const Step& step : kCases) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  // The arguments with syntax errors never reach the handler. MDTM without a name asks for the
  // current folder, and 1704164645 is 2024-01-02 03:04:05 UTC.
  EXPECT_EQ(tree_.Log(), (std::vector<std::string>{
                             "time /pub/a.txt", "time /pub/a.txt", "time /pub/docs",
                             "time /pub/", "set /pub/a.txt 1704164645", "set /pub/a.txt 1704164645",
                             "set /pub/name with blanks 1704164645"}));
}

TEST_F(ExtensionTest, MlstTakesTheEntryFromTheListingOfItsFolder) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("CWD /pub"), "250 CWD Command successful.\r\n");
  // The reply names the resolved absolute path without a trailing slash, whatever the client
  // wrote; ../.. from /pub stops at the root. Folders carry no size fact. A name absent from the
  // listing, such as ghost, gives 550.
  const Step kCases[] = {
      {"MLST a.txt",
       "250-Listing /pub/a.txt\r\n"
       " type=file;size=1234;modify=20030302140500;perm=radfw;unix.mode=0777; /pub/a.txt\r\n"
       "250 End\r\n"},
      {"MLST /pub/docs/",
       "250-Listing /pub/docs\r\n"
       " type=dir;modify=20240302140500;perm=elcdmp;unix.mode=0777; /pub/docs\r\n"
       "250 End\r\n"},
      {"MLST",
       "250-Listing /pub\r\n"
       " type=dir;modify=20240302140500;perm=elcdmp;unix.mode=0777; /pub\r\n"
       "250 End\r\n"},
      {"MLST ../..",
       "250-Listing /\r\n"
       " type=dir;modify=20240302140500;perm=elcdmp;unix.mode=0777; /\r\n"
       "250 End\r\n"},
      {"MLST ghost", "550 /pub/ghost: No such file or directory.\r\n"},
  };
  for (const Step& step : kCases) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
}

TEST_F(ExtensionTest, MlsdSendsFactsWithTheCurrentAndParentFolder) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  const char* kOpening = "150 File status okay; about to open data connection.\r\n";
  EXPECT_EQ(PassiveListing(*control, "MLSD /pub", kOpening),
            "type=cdir;modify=20240302140500;perm=elcdmp;unix.mode=0777; .\r\n"
            "type=pdir;modify=20240302140500;perm=elcdmp;unix.mode=0777; ..\r\n"
            "type=dir;modify=20240302140500;perm=elcdmp;unix.mode=0777; docs\r\n"
            "type=file;size=1234;modify=20030302140500;perm=radfw;unix.mode=0777; a.txt\r\n");
  // A folder for which the handler adds nothing is an empty listing, not an error.
  EXPECT_EQ(PassiveListing(*control, "MLSD /nowhere", kOpening), "");
  EXPECT_EQ(control->Command("MLSD"), "425 Can't open data connection.\r\n");
}

TEST_F(ExtensionTest, ListTakesLeadingOptionsAsOptionsAndAlignsTheYear) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("CWD /pub"), "250 CWD Command successful.\r\n");
  const char* kOpening = "125 File status okay; about to open data connection.\r\n";
  // The year is set flush right in the five columns of a time, so the names line up. An entry size
  // of 0 for a folder is shown as 512.
  const std::string kPub =
      "drwxrwxrwx   1 Brightfen     User      512 Mar 02 14:05 .\r\n"
      "drwxrwxrwx   1 Brightfen     User      512 Mar 02 14:05 ..\r\n"
      "drwxrwxrwx   1 Brightfen     User      512 Mar 02 14:05 docs\r\n"
      "-rwxrwxrwx   1 Brightfen     User     1234 Mar 02  2003 a.txt\r\n";
  struct Case {
    const char* line;
    std::vector<std::string> events;
    std::string want;
  };
  // The events column holds the folders the handler must be asked for: options never become part
  // of a path, and .. from /pub is the root.
  const Case kCases[] = {
      {"LIST -la", {"list /pub/"}, kPub},
      {"LIST -a -l /pub", {"list /pub/"}, kPub},
      {"LIST -al ..", {"list /"},
       "drwxrwxrwx   1 Brightfen     User      512 Mar 02 14:05 .\r\n"
       "drwxrwxrwx   1 Brightfen     User      512 Mar 02 14:05 pub\r\n"
       "-rwxrwxrwx   1 Brightfen     User        7 Mar 02 14:05 f.txt\r\n"},
      {"LIST -a", {"list /pub/"}, kPub},
      {"NLST -a", {"list /pub/"}, "docs\r\na.txt\r\n"},  // never "." and ".."
      // Listing nothing, not even ".", it may be a file: it is a folder of /pub.
      {"NLST docs", {"list /pub/docs/", "list /pub/"}, ""},
  };
  for (const Case& c : kCases) {
    tree_.ClearLog();
    EXPECT_EQ(PassiveListing(*control, c.line, kOpening), c.want) << c.line;
    EXPECT_EQ(tree_.Log(), c.events) << c.line;
  }
}

TEST_F(ExtensionTest, HelpListsEveryWordOfTheTable) {
  std::unique_ptr<FtpControl> control = Connect();
  const std::string help = control->Command("HELP");
  EXPECT_EQ(help.rfind("214-The following commands are recognized:\r\n", 0), 0u) << help;
  EXPECT_EQ(help.substr(help.size() - 18), "214 HELP Command\r\n") << help;
  for (const char* word : {" USER", " RETR", " SIZE", " FEAT", " MDTM", " MFMT", " MLST",
                           " MLSD"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word << " missing from\n" << help;
  }
}

TEST_F(ExtensionTest, WithExtensionsOffTheDescribedRepliesStay) {
  server_.SetExtensions(false);
  std::unique_ptr<FtpControl> control = LoggedIn();
  const Step kCases[] = {
      {"FEAT", "502 Syntax error, command unrecognized.\r\n"},
      {"OPTS UTF8 ON", "202 \"OPTS\" Command not implemented.\r\n"},
      {"HELP", "214 HELP Command\r\n"},
      {"MDTM /pub/a.txt", "500 Syntax error, command unrecognized.\r\n"},
      {"MFMT 20240102030405 /pub/a.txt", "500 Syntax error, command unrecognized.\r\n"},
      {"MLST /pub/a.txt", "500 Syntax error, command unrecognized.\r\n"},
      {"MLSD", "500 Syntax error, command unrecognized.\r\n"},
  };
  for (const Step& step : kCases) EXPECT_EQ(control->Command(step.send), step.want) << step.send;
  const std::string listing = PassiveListing(*control, "LIST /pub");
  // Without extensions the padding comes after the year: one blank, 2003 and two blanks, against
  // two blanks, 2003 and one blank with them on.
  EXPECT_NE(listing.find("\r\n-rwxrwxrwx   1 Brightfen     User     1234 Mar 02 2003  a.txt\r\n"),
            std::string::npos)
      << listing;
}

TEST(MachineListingTest, FactsFollowTheRightsAndTheTime) {
  TQnFTPListItem entry;
  entry.EntryName = "x";
  entry.EntrySize = 42;
  entry.OwnerRights = "rw-";
  entry.GroupRights = "r--";
  entry.OtherRights = "???";
  entry.EntryTime = EncodeDateTime(2003, 3, 2, 14, 5, 0, 0);  // local time, no file time
  // Computed rather than written out, since the UTC form of a local time depends on the machine's
  // time zone.
  const std::string local = FormatFileTimeUTC(LocalDateTimeToFileTime(entry.EntryTime));
  EXPECT_EQ(MachineListingLine(entry, kAllMlstFacts, "", "x"),
            "type=file;size=42;modify=" + local + ";perm=radfw;unix.mode=0640; x");
  // Zero is a valid file time, 1970-01-01, and not a sign that none is set; it now takes
  // precedence over EntryTime.
  entry.EntryFileTime = 0;
  entry.EntryKind = ekDirectory;
  // Without the owner's write right the folder's perm is el instead of elcdmp, and the mode
  // becomes 0540 with the group's r-- still in place.
  entry.OwnerRights = "r-x";
  EXPECT_EQ(MachineListingLine(entry, kAllMlstFacts, "cdir", "."),
            "type=cdir;modify=19700101000000;perm=el;unix.mode=0540; .");
  // Facts come out in a fixed order, not that of the flags; an empty type argument takes the type
  // from the entry's kind.
  EXPECT_EQ(MachineListingLine(entry, mfPerm | mfType, "", "d"), "type=dir;perm=el; d");
}

TEST(MachineListingTest, FactNamesAreReadWithoutRegardToCase) {
  EXPECT_EQ(ParseMlstFacts("TYPE;Unix.Mode;modify"), unsigned{mfType | mfUnixMode | mfModify});
  // Unknown and empty names are skipped, and a part of a name such as unix does not match.
  EXPECT_EQ(ParseMlstFacts(";;x;unix;"), 0u);
  EXPECT_EQ(MlstFactNames(mfSize | mfPerm), "size;perm;");
  EXPECT_EQ(MlstFactList(mfModify), "type;size;modify*;perm;unix.mode;");
}

}  // namespace
