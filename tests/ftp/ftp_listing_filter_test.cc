#include "ftp/ftp_listing_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr const char* kListOpening = "125 File status okay; about to open data connection.\r\n";
constexpr const char* kClosing = "226 Closing data connection.\r\n";

TEST(NamePatternTest, MatchesAsFnmatchOrByTheNameItself) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case kCases[] = {
      {"*", "a.txt", true},
      {"*", ".hidden", false},  // a leading "." only by a "." of the pattern
      {"*", ".", false},
      {".*", ".hidden", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"?.txt", "ab.txt", false},
      {"[ab].txt", "b.txt", true},
      {"[!ab].txt", "b.txt", false},
      {"a[1].txt", "a1.txt", true},
      {"a[1].txt", "a[1].txt", true},  // the name itself, which as a pattern it is not
      {"*", "*", true},
      {"a*", "b/a", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MatchesNamePattern(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  }
  for (const char* text : {"*", "a?", "x[ab]", "[a]"}) EXPECT_TRUE(HoldsNamePattern(text)) << text;
  for (const char* text : {"a.txt", "a[", "a]b[", ""}) EXPECT_FALSE(HoldsNamePattern(text)) << text;
}

TEST(ListingFilterTest, APatternInTheLastComponentListsTheFolderAbove) {
  struct Case {
    const char* path;
    const char* argument;
    bool names;
    const char* folder;   // `path` afterwards
    const char* pattern;
    const char* prefix;
  };
  const Case kCases[] = {
      {"/pub/*", "*", true, "/pub/", "*", ""},
      {"/pub/sub/*.txt", "sub/*.txt", true, "/pub/sub/", "*.txt", "sub/"},
      {"/pub/sub/*.txt", "/pub/sub/*.txt", true, "/pub/sub/", "*.txt", "/pub/sub/"},
      {"/pub/sub/*.txt", "sub/*.txt", false, "/pub/sub/", "*.txt", ""},  // LIST: names alone
      // folded away where the client wrote it: the folder's own path is put before
      {"/pub/a*", "a*/b/..", true, "/pub/", "a*", "/pub/"},
      {"/", "*/..", true, "/", "", ""},
      // a pattern before the last component is a name: never across folders
      {"/pub/*/x", "*/x", true, "/pub/*/x", "", ""},
      // a trailing "/" lists the folder of that name
      {"/pub/*/", "*/", true, "/pub/*/", "", ""},
      {"/pub", "", true, "/pub", "", ""},
  };
  for (const Case& c : kCases) {
    std::string path = c.path;
    const TQnListingFilter filter = ListingFilter(path, c.argument, c.names);
    EXPECT_EQ(path, c.folder) << c.path;
    EXPECT_EQ(filter.pattern, c.pattern) << c.path;
    EXPECT_EQ(filter.name_prefix, c.prefix) << c.path;
    EXPECT_EQ(filter.without_dots, c.names) << c.path;
  }
}

// The entries of each folder of a small tree, handed out by either listing
// event: a streamed source or the list of items.
const std::map<std::string, std::vector<std::pair<const char*, TQnFTPEntryKind>>> kFolders = {
    {"/pub/",
     {{".", ekDirectory},
      {"..", ekDirectory},
      {"a.txt", ekFile},
      {"b.txt", ekFile},
      {"c.bin", ekFile},
      {".hidden", ekFile},
      {"a[1].txt", ekFile},
      {"sub", ekDirectory},
      {"*", ekDirectory}}},
    // "empty" is a folder that lists nothing.
    {"/pub/sub/",
     {{".", ekDirectory}, {"..", ekDirectory}, {"d.txt", ekFile}, {"empty", ekDirectory}}},
    {"/pub/*/", {{"inner", ekFile}}},
};

class VectorSource : public TQnFTPListSource {
 public:
  explicit VectorSource(std::vector<TQnFTPListItem> entries) : entries_(std::move(entries)) {}
  bool Next(TQnFTPListItem& entry) override {
    if (next_ == entries_.size()) return false;
    entry = entries_[next_++];
    return true;
  }

 private:
  std::vector<TQnFTPListItem> entries_;
  size_t next_ = 0;
};

enum TListingEvent { kStreamed, kItems };

class ListingPatternTest : public FtpServerTest,
                           public ::testing::WithParamInterface<TListingEvent> {
 protected:
  ListingPatternTest() {
    server_.SetExtensions(true);
    auto fill = [](const char* name, TQnFTPEntryKind kind, TQnFTPListItem& entry) {
      entry.EntryName = name;
      entry.EntryKind = kind;
      entry.EntrySize = 5;
    };
    if (GetParam() == kStreamed) {
      server_.OnOpenDirectoryListing = [this, fill](TQnFTPServerThread&, const std::string& path,
                                                    std::unique_ptr<TQnFTPListSource>& source) {
        tree_.Record("list " + path);
        const auto folder = kFolders.find(path);
        if (folder == kFolders.end()) return;
        std::vector<TQnFTPListItem> entries(folder->second.size());
        for (size_t i = 0; i < entries.size(); ++i) {
          fill(folder->second[i].first, folder->second[i].second, entries[i]);
        }
        source = std::make_unique<VectorSource>(std::move(entries));
      };
    } else {
      server_.OnListDirectory = [this, fill](TQnFTPServerThread&, const std::string& path,
                                             TQnFTPListItems& items) {
        tree_.Record("list " + path);
        const auto folder = kFolders.find(path);
        if (folder == kFolders.end()) return;
        for (const auto& [name, kind] : folder->second) fill(name, kind, items.Add());
      };
    }
    tree_.AddFolder("/pub");
  }
};

TEST_P(ListingPatternTest, NlstListsTheMatchingEntriesOfOneFolder) {
  std::unique_ptr<FtpControl> control = LoggedInAt("/pub");
  struct Case {
    const char* line;
    const char* event;
    const char* want;
  };
  const Case kCases[] = {
      {"NLST", "list /pub/", "a.txt\r\nb.txt\r\nc.bin\r\n.hidden\r\na[1].txt\r\nsub\r\n*\r\n"},
      {"NLST *", "list /pub/", "a.txt\r\nb.txt\r\nc.bin\r\na[1].txt\r\nsub\r\n*\r\n"},
      {"NLST -l *.txt", "list /pub/", "a.txt\r\nb.txt\r\na[1].txt\r\n"},
      {"NLST ?.txt", "list /pub/", "a.txt\r\nb.txt\r\n"},
      {"NLST a[1].txt", "list /pub/", "a[1].txt\r\n"},  // no "a1.txt": the name itself
      {"NLST .*", "list /pub/", ".hidden\r\n"},
      {"NLST sub/*.txt", "list /pub/sub/", "sub/d.txt\r\n"},  // names RETR finds
      {"NLST /pub/sub/d*", "list /pub/sub/", "/pub/sub/d.txt\r\n"},
      {"NLST */", "list /pub/*/", "inner\r\n"},  // the folder named "*"
      {"NLST *.zip", "list /pub/", "550 /pub/*.zip: No such file or directory.\r\n"},
      {"NLST ../../*", "list /", "550 /*: No such file or directory.\r\n"},
      {"NLST nowhere/*", "list /pub/nowhere/",
       "550 /pub/nowhere/*: No such file or directory.\r\n"},
  };
  for (const Case& c : kCases) {
    tree_.ClearLog();
    EXPECT_EQ(PassiveListing(*control, c.line), c.want) << c.line;
    EXPECT_EQ(tree_.Log(), std::vector<std::string>{c.event}) << c.line;
  }
}

TEST_P(ListingPatternTest, ListAndStatShowTheMatchingEntriesAndNoMatchIs550) {
  std::unique_ptr<FtpControl> control = LoggedInAt("/pub");
  const std::string listed = PassiveListing(*control, "LIST -la b*");
  EXPECT_EQ(listed.substr(0, 1), "-") << listed;
  EXPECT_EQ(listed.substr(listed.size() - 8), " b.txt\r\n") << listed;
  EXPECT_EQ(listed.find("\r\n"), listed.size() - 2) << "one line: " << listed;
  // LIST shows "." and ".." when the pattern asks for them.
  const std::string dots = PassiveListing(*control, "LIST .*");
  EXPECT_NE(dots.find(" .\r\n"), std::string::npos) << dots;
  EXPECT_NE(dots.find(" ..\r\n"), std::string::npos) << dots;

  const std::string status = control->Command("STAT *.bin");
  const std::string kStatusOpening = "211-File status okay; about to open data connection.\r\n";
  const std::string kStatusEnd = " c.bin\r\n211 End of Status\r\n";
  ASSERT_GT(status.size(), kStatusOpening.size() + kStatusEnd.size()) << status;
  EXPECT_EQ(status.substr(0, kStatusOpening.size()), kStatusOpening);
  EXPECT_EQ(status.substr(status.size() - kStatusEnd.size()), kStatusEnd);
  EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 3) << status;
  EXPECT_EQ(control->Command("STAT *.zip"), "550 /pub/*.zip: No such file or directory.\r\n");

  // A pattern that matches nothing leaves the channel for the next listing.
  const int port = PassivePort(control->Command("PASV"));
  EXPECT_EQ(control->Command("LIST *.zip"), "550 /pub/*.zip: No such file or directory.\r\n");
  EXPECT_EQ(control->Command("NLST c*"), kListOpening);
  EXPECT_EQ(ReadDataFrom(port), "c.bin\r\n");
  EXPECT_EQ(control->ReadReply(), kClosing);
}

// `ls file`: a path that lists nothing as a folder lists the file it names,
// found in the folder above; a folder, something missing and a path written
// as a folder list as before.
TEST_P(ListingPatternTest, AListingOfAFileShowsTheFilesLine) {
  std::unique_ptr<FtpControl> control = LoggedInAt("/pub");
  const std::string line = PassiveListing(*control, "LIST a.txt");
  EXPECT_EQ(line.substr(0, 1), "-") << line;
  EXPECT_EQ(line.find("\r\n"), line.size() - 2) << "one line: " << line;
  EXPECT_EQ(line.substr(line.size() - 8), " a.txt\r\n") << line;
  EXPECT_EQ(tree_.Log(), (std::vector<std::string>{"list /pub/a.txt/", "list /pub/"}));
  const std::string status = control->Command("STAT a.txt");
  EXPECT_EQ(status, "211-File status okay; about to open data connection.\r\n" + line +
                        "211 End of Status\r\n");
  struct Case {
    const char* line;
    const char* want;
  };
  const Case kCases[] = {
      {"NLST a.txt", "a.txt\r\n"},
      {"NLST sub/d.txt", "sub/d.txt\r\n"},  // named as written: RETR finds it
      {"NLST /pub/sub/d.txt", "/pub/sub/d.txt\r\n"},
      {"NLST */inner", "*/inner\r\n"},     // no pattern but in the last component
      {"NLST a[1].txt", "a[1].txt\r\n"},
      {"NLST sub", "d.txt\r\nempty\r\n"},  // a folder: its entries
      {"NLST sub/empty", ""},  // a folder is no file, even one that lists nothing
      {"NLST a.txt/", ""},                  // written as a folder
      {"NLST missing", ""},
      {"NLST sub/missing", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(PassiveListing(*control, c.line), c.want) << c.line;
}

TEST_P(ListingPatternTest, WithoutExtensionsAPatternIsAFolderName) {
  server_.SetExtensions(false);
  std::unique_ptr<FtpControl> control = LoggedInAt("/pub");
  EXPECT_EQ(PassiveListing(*control, "NLST *"), "inner\r\n");
  EXPECT_EQ(PassiveListing(*control, "NLST *.zip"), "");
  EXPECT_EQ(PassiveListing(*control, "NLST sub"), ".\r\n..\r\nd.txt\r\nempty\r\n");
  // Without extensions a file is listed as a folder, which it is not: empty.
  EXPECT_EQ(PassiveListing(*control, "LIST a.txt"), "");
  EXPECT_EQ(tree_.Log(), (std::vector<std::string>{"list /pub/*/", "list /pub/*.zip/",
                                                   "list /pub/sub/", "list /pub/a.txt/"}));
}

INSTANTIATE_TEST_SUITE_P(Events, ListingPatternTest, ::testing::Values(kStreamed, kItems),
                         [](const auto& info) {
                           return info.param == kStreamed ? "Streamed" : "Items";
                         });

}  // namespace
