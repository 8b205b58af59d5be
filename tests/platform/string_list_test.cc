/*
 * Checks a list of lines that each carry a text and an integer value: splitting and joining text,
 * edits by index, change events, and loading and saving. TextsOf reduces a list to its texts so
 * that content and order can be compared in one step. The file tests work in a scratch folder and
 * look at the raw bytes, which shows line ends exactly as they are stored.
 */
#include "platform/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "tests/platform/scratch_folder.h"

namespace {

std::vector<std::string> TextsOf(const TStringList& list) {
  std::vector<std::string> result;
  for (const TStringList::Line& line : list) result.push_back(line.text);
  return result;
}

TEST(StringListTextTest, SplitsAtCrLfCrOrLfAndJoinsWithCrLf) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}},             // a final line break adds no empty line
      {"a\n\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},   // LF then CR ends two lines
      {"\r\n", {""}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    // The list starts with a line in it, so each case also shows that SetText replaces the old
    // content; an empty text leaves no line at all.
    TStringList list{"stale"};
    list.SetText(c.text);
    EXPECT_EQ(TextsOf(list), c.lines) << "[" << c.text << "]";
  }
  TStringList list{"a", "", "b"};
  // Joining puts CR LF after every line, the last one too, so three lines give three breaks and an
  // empty list gives no text.
  EXPECT_EQ(list.Text(), "a\r\n\r\nb\r\n");
  EXPECT_EQ(TStringList().Text(), "");
}

TEST(StringListTest, EditsKeepTextAndValueTogether) {
  TStringList list;
  // Add returns the index of the new line. The insert at 0 then moves "b" to 1, and the insert at
  // 2, equal to the count, appends.
  EXPECT_EQ(list.Add("b", 2), 0);
  list.Insert(0, "a", 1);
  list.Insert(2, "c", 3);
  // Put changes the text alone: the value 2 given with "b" stays with its line and moves with it
  // to index 0 after the delete.
  list.Put(1, "B");
  EXPECT_EQ(TextsOf(list), (std::vector<std::string>{"a", "B", "c"}));
  EXPECT_EQ(list.ValueAt(1), 2);
  list.Delete(0);
  EXPECT_EQ(list[0], "B");
  EXPECT_EQ(list.ValueAt(0), 2);
  // The search ignores case, so "C" finds "c"; a text that is not there gives -1.
  EXPECT_EQ(list.IndexOf("C"), 1);
  EXPECT_EQ(list.IndexOf("x"), -1);
}

TEST(StringListTest, RaisesForAnIndexOutsideTheList) {
  TStringList list{"only"};
  EXPECT_THROW(list.Get(1), EListError);
  EXPECT_THROW(list.Get(-1), EListError);
  EXPECT_THROW(list.ValueAt(1), EListError);
  EXPECT_THROW(list.Put(1, "x"), EListError);
  EXPECT_THROW(list.Delete(1), EListError);
  // Insert takes an index equal to the count, so with one line its first bad index is 2, where the
  // other calls already fail at 1.
  EXPECT_THROW(list.Insert(2, "x"), EListError);
  try {
    list.Get(5);
  } catch (const EListError& error) {
    EXPECT_STREQ(error.what(), "List index out of bounds (5)");
  }
  EXPECT_EQ(TextsOf(list), std::vector<std::string>{"only"});
}

TEST(StringListTest, CopiesAreIndependent) {
  TStringList original{"a"};
  TStringList copy(original);
  TStringList assigned;
  assigned.Assign(original);
  // The change comes after both copies were made; if they shared their lines with the original,
  // their counts would rise to 2.
  original.Add("b");
  EXPECT_EQ(copy.Count(), 1);
  EXPECT_EQ(assigned.Count(), 1);
}

TEST(StringListChangeTest, FiresOncePerOutermostBracketThatChangedSomething) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&changes] { ++changes; };

  list.Add("a");
  EXPECT_EQ(changes, 1);

  // Brackets nest: the two edits and the inner end report nothing, and the outer end reports both
  // edits as one change.
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add("b");
  list.Delete(0);
  list.EndUpdate();
  EXPECT_EQ(changes, 1);  // still inside the outer bracket
  list.EndUpdate();
  EXPECT_EQ(changes, 2);

  list.BeginUpdate();
  list.EndUpdate();
  EXPECT_EQ(changes, 2);  // nothing changed

  list.EndUpdate();  // an unmatched end is harmless
  // Outside a bracket an edit must fire at once; a nesting depth left below zero by the extra end
  // could prevent that.
  list.Add("c");
  EXPECT_EQ(changes, 3);
}

TEST(StringListFileTest, SavesWithCrLfAndLoadsAnyLineEnd) {
  TScratchFolder folder;
  const std::string file = folder / "lines.txt";

  TStringList saved{"one", "", "three"};
  saved.SaveToFile(file);
  EXPECT_EQ(ReadBytes(file), "one\r\n\r\nthree\r\n");

  // The file mixes LF and CR and has no break after its last line, which must still be loaded.
  WriteBytes(file, "x\ny\rz");
  TStringList loaded{"stale"};
  loaded.LoadFromFile(file);
  EXPECT_EQ(TextsOf(loaded), (std::vector<std::string>{"x", "y", "z"}));

  TStringList{"short"}.SaveToFile(file);  // an existing file is replaced
  EXPECT_EQ(ReadBytes(file), "short\r\n");

  WriteBytes(file, "");
  loaded.LoadFromFile(file);
  EXPECT_TRUE(loaded.IsEmpty());
}

TEST(StringListFileTest, ReportsFilesItCannotOpenOrCreate) {
  TScratchFolder folder;
  TStringList list{"kept"};
  const std::string missing = folder / "missing.txt";
  try {
    list.LoadFromFile(missing);
    ADD_FAILURE() << "loaded a missing file";
  } catch (const EFOpenError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot open file \"" + missing + "\". No such file or directory");
  }
  // A failed load leaves the lines that were there before.
  EXPECT_EQ(TextsOf(list), std::vector<std::string>{"kept"});
  EXPECT_THROW(list.LoadFromFile(folder.Path()), EFOpenError);
  const std::string busy = folder / "busy.txt";
  WriteBytes(busy, "line");
  {
    // The exclusive hold lasts until the end of this block, and the load, which opens the file for
    // itself, is refused meanwhile.
    TFileStream holder(busy, TFileMode::fmOpenRead, TShareMode::fmShareExclusive);
    EXPECT_THROW(list.LoadFromFile(busy), EFOpenError);
  }
  EXPECT_EQ(TextsOf(list), std::vector<std::string>{"kept"});
  // Saving creates the file but not the folders above it.
  EXPECT_THROW(list.SaveToFile(folder / "no/such/folder.txt"), EFCreateError);
}

}  // namespace
