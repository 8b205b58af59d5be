/*
 * Checks the string functions that split account lines and turn FTP paths into local ones. A root
 * is first made absolute with a closing slash, an FTP path is joined to it without folding, and
 * the result is then folded and tested against the root. What comes out of that test is relative
 * to the root, the form from which the parent folder is formed. The expected values are purely
 * lexical.
 */
#include "app/path_helpers.h"

#include <gtest/gtest.h>

namespace {

TEST(NthWordTest, SplitsAtRunsOfDelimiters) {
  struct Case {
    const char* text;
    // Counts from 1; an index past the last word gives an empty string.
    int index;
    // Takes the rest of the text from the start of the word, inner and trailing delimiters
    // included, so "bob pw  " gives "pw  " for word 2.
    bool to_end;
    const char* want;
  };
  const Case kCases[] = {
      {"alice secret Alice Smith", 1, false, "alice"},
      {"alice secret Alice Smith", 2, false, "secret"},
      {"alice secret Alice Smith", 3, false, "Alice"},
      {"alice secret Alice Smith", 3, true, "Alice Smith"},
      {"  bob\tpw", 1, false, "bob"},
      {"  bob\tpw", 2, false, "pw"},
      {"  bob\tpw", 3, false, ""},
      {"bob \t \r\n pw  ", 2, false, "pw"},
      {"bob pw  ", 2, true, "pw  "},
      {"", 1, false, ""},
      {" \t ", 1, false, ""},
      {"x", 1, false, "x"},
      {"x y", 5, true, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(NthWord(c.text, c.index, c.to_end, kAccountDelimiters), c.want)
        << '"' << c.text << "\" word " << c.index;
  }
}

TEST(LocalPathTest, PutsTheFtpPathUnderTheRoot) {
  struct Case {
    const char* root;
    const char* ftp_path;
    const char* want;
  };
  const Case kCases[] = {
      {"/tmp/", "/", "/tmp/"},
      {"/tmp/", "/a/b.txt", "/tmp/a/b.txt"},
      {"/tmp/", "//x//a.txt", "/tmp/x/a.txt"},  // doubled separators count as one
      {"/tmp/", "", "/tmp"},
      {"/tmp/", "/../x", "/tmp/../x"},  // shown as formed, not folded
      {"/", "/a", "/a"},
      {"/srv/ftp", "/a", "/srv/ftp/a"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(LocalPath(c.root, c.ftp_path), c.want) << c.root << " + " << c.ftp_path;
  }
}

// The result has no leading slash, and an empty string means the root itself, which differs from
// no value. The prefix must end at a separator: "/tmpx/a" begins with "/tmp" but lies beside it.
TEST(BeneathRootTest, FoldsDotsAndRefusesWhatLeavesTheRoot) {
  struct Case {
    const char* local;
    const char* want;  // nullptr: names nothing
  };
  const Case kCases[] = {
      {"/tmp", ""},
      {"/tmp/", ""},
      {"/tmp/a/./b", "a/b"},
      {"/tmp/a/../b", "b"},
      {"/tmp/a/..", ""},
      {"/tmp/..", nullptr},
      {"/tmp/../etc/passwd", nullptr},
      {"/tmp/x/../../tmp/y", "y"},  // leaves and comes back: lexically inside
      {"/tmp/../../../etc", nullptr},
      {"/tmpx/a", nullptr},
      {"/TMP/a", nullptr},  // letter case counts on this file system
      {"/etc", nullptr},
  };
  for (const Case& c : kCases) {
    const std::optional<std::string> got = BeneathRoot("/tmp/", c.local);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.local << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.local;
    }
  }
  EXPECT_EQ(BeneathRoot("/", "/etc/passwd"), std::optional<std::string>("etc/passwd"));
}

TEST(NormalizeRootTest, MakesAnAbsoluteFoldedFolderName) {
  EXPECT_EQ(NormalizeRoot("/tmp", "/work"), "/tmp/");
  EXPECT_EQ(NormalizeRoot("/tmp/", "/work"), "/tmp/");
  EXPECT_EQ(NormalizeRoot("root", "/work/example"), "/work/example/root/");
  // Joined to the working folder this is /work/./a/../root/, which folds to /work/root/.
  EXPECT_EQ(NormalizeRoot("./a/../root/", "/work"), "/work/root/");
  EXPECT_EQ(NormalizeRoot("/", "/work"), "/");
}

TEST(ParentFolderTest, ClimbsOneLevelAndStopsAtTheRoot) {
  EXPECT_EQ(ParentFolder("a/b"), std::optional<std::string>("/a/"));
  EXPECT_EQ(ParentFolder("a/b/c"), std::optional<std::string>("/a/b/"));
  EXPECT_EQ(ParentFolder("a"), std::optional<std::string>("/"));
  // The root has no parent, so there is no value here, whereas "a" has the root as its parent.
  EXPECT_EQ(ParentFolder(""), std::nullopt);
}

}  // namespace
