/*
 * Checks three helpers behind the operator window: one finishes the text of an error box, one
 * forms what gets inserted into the log, and one writes the log to disk. The first two are tested
 * as plain string functions. The last works on real files in a temporary folder.
 */
#include "app/main_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/exceptions.h"
#include "tests/app/temp_folder.h"

namespace {

TEST(ErrorBoxTextTest, AddsAFullStopAfterCharactersThatSortAfterIt) {
  EXPECT_EQ(ErrorBoxText("Can not Find IP Parameter!"), "Can not Find IP Parameter!");
  EXPECT_EQ(ErrorBoxText("Can not Find Config File : /w/Config/Config.ini"),
            "Can not Find Config File : /w/Config/Config.ini.");
  EXPECT_EQ(ErrorBoxText("Address already in use."), "Address already in use.");
  EXPECT_EQ(ErrorBoxText("ends with a dash -"), "ends with a dash -");  // '-' sorts before '.'
  EXPECT_EQ(ErrorBoxText("ends with a slash/"), "ends with a slash/.");
  // As a signed char this byte would be -23 and sort before '.', so the comparison has to be
  // unsigned.
  EXPECT_EQ(ErrorBoxText("\xE9"), "\xE9.");  // 8-bit characters sort after '.'
  EXPECT_EQ(ErrorBoxText(""), "");
}

TEST(LogInsertionTest, AlwaysStartsALineOfItsOwn) {
  EXPECT_EQ(LogInsertion("", "one", "\r\n"), "one\r\n");
  EXPECT_EQ(LogInsertion("one\r\n", "two", "\r\n"), "two\r\n");
  // "typed" has no line end, so one goes in front; an empty log or one ending in "\r\n" needs
  // none.
  EXPECT_EQ(LogInsertion("one\r\ntyped", "two", "\r\n"), "\r\ntwo\r\n");
  EXPECT_EQ(LogInsertion("typed\n", "two", "\n"), "two\n");
}

TEST(SaveLogTextTest, WritesCrLfLinesAndReplacesTheFile) {
  TTempFolder folder;
  const std::string file = folder / "log";  // no extension is added
  WriteFile(file, "old content that is longer than the log");
  SaveLogText(file, "one\ntwo\r\nthree\n");
  EXPECT_EQ(ReadFile(file), "one\r\ntwo\r\nthree\r\n");
  SaveLogText(file, "typed without line end");
  EXPECT_EQ(ReadFile(file), "typed without line end\r\n");
  // Empty text gets no line end, unlike the unfinished line above, yet it still replaces the file.
  SaveLogText(file, "");
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_EQ(std::filesystem::directory_iterator(folder.Path())->path(), file);
}

TEST(SaveLogTextTest, AnUncreatableFileFailsWithItsName) {
  TTempFolder folder;
  const std::string file = folder / "missing/log.log";
  try {
    SaveLogText(file, "line\n");
    FAIL() << "saved into a missing folder";
  } catch (const EFCreateError& error) {
    EXPECT_EQ(error.what(), "Cannot create file \"" + file + "\". No such file or directory");
  }
}

}  // namespace
