/*
 * Writes small INI files into a scratch folder and checks what TIniFile returns for them. Text and
 * integer reads share the same lookup by section and key, and both fall back to the caller's
 * default when it finds nothing. The defaults differ from the values in the files wherever a
 * fallback has to be told from a hit.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/scratch_folder.h"

namespace {

TEST(IniFileTest, ReadsTextValuesByTheStartUpRules) {
  TScratchFolder folder;
  const std::string file = folder / "Config.ini";
  // The lines end in CR LF, LF and a lone CR on purpose. If the lone CR did not end a line,
  // "Inner" would become part of the value of "Single". The second IP in the section must lose to
  // the first.
  WriteBytes(file,
             "; the listening address\r\n"
             "[HOST]\r\n"
             "IP = 127.0.0.1 \r\n"
             "Quoted=\"  spaced  \"\n"
             "Single='x'\r"
             "Inner=a \"b\" c\n"
             "OneQuote=\"open\n"
             "Mixed=\"mixed'\n"
             "Twice=\"\"inner\"\"\n"
             "Empty=\n"
             "Equals=a=b\n"
             "no equals sign\n"
             "IP=second\n"
             "  [ Server ]  \n"
             "ip=other section\n");
  const TIniFile ini(file);
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  };
  // Spaces around names and values are dropped before quotes are looked at, so spaces inside
  // quotes survive. Quotes go when the same mark stands at both ends, and just one pair goes:
  // ""inner"" keeps its inner pair.
  const Case kCases[] = {
      {"HOST", "IP", "127.0.0.1"},
      {"host", "ip", "127.0.0.1"},     // names without regard to case
      {" HOST ", " IP ", "127.0.0.1"},
      {"HOST", "Quoted", "  spaced  "},  // the quotes go, what they enclose stays
      {"HOST", "Single", "x"},
      {"HOST", "Inner", "a \"b\" c"},
      {"HOST", "OneQuote", "\"open"},
      {"HOST", "Mixed", "\"mixed'"},
      {"HOST", "Twice", "\"inner\""},    // one pair only
      {"HOST", "Empty", ""},             // present but empty is not the default
      {"HOST", "Equals", "a=b"},
      {"Server", "IP", "other section"},
      {"HOST", "Missing", "default"},
      {"Missing", "IP", "default"},
      {"HOST", "no equals sign", "default"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.want)
        << "[" << c.section << "] " << c.key;
  }
}

TEST(IniFileTest, ReadsIntegersInDecimalAndHexadecimal) {
  TScratchFolder folder;
  const std::string file = folder / "Config.ini";
  WriteBytes(file,
             "[HOST]\n"
             "Decimal=2121\n"
             "Negative=-5\n"
             "Hex1=0x15\nHex2=0X15\nHex3=$15\n"
             "Quoted=\"21\"\n"
             "Spaced=  21  \n"
             "Word=twenty\n"
             "Trailing=21x\n"
             "Empty=\n"
             "Huge=99999999999\n");
  const TIniFile ini(file);
  struct Case {
    const char* key;
    int32_t want;
  };
  // The 7 is the default and stands for no value in the file. Hexadecimal 15 is 21 in all three
  // spellings. A number with trailing text, or one too large for 32 bits, gives the default rather
  // than a part of it or a wrapped value.
  const Case kCases[] = {
      {"Decimal", 2121}, {"Negative", -5}, {"Hex1", 21},  {"Hex2", 21},
      {"Hex3", 21},      {"Quoted", 21},   {"Spaced", 21}, {"Word", 7},
      {"Trailing", 7},   {"Empty", 7},     {"Huge", 7},    {"Missing", 7},
  };
  for (const Case& c : kCases) EXPECT_EQ(ini.ReadInteger("host", c.key, 7), c.want) << c.key;
}

// The value of 2047 characters comes back whole and the one of 3000 loses its last 953, which puts
// the limit exactly at 2047.
TEST(IniFileTest, CutsTextValuesAt2047Characters) {
  TScratchFolder folder;
  const std::string file = folder / "long.ini";
  WriteBytes(file, "[S]\nA=" + std::string(2047, 'a') + "\nB=" + std::string(3000, 'b') + "\n");
  const TIniFile ini(file);
  EXPECT_EQ(ini.ReadString("S", "A", ""), std::string(2047, 'a'));
  EXPECT_EQ(ini.ReadString("S", "B", ""), std::string(2047, 'b'));
}

// [A] and [a] act as one section: x is found in the first block as 1, so the later 3 is ignored,
// while y exists just in the second block and is still found.
TEST(IniFileTest, FirstKeyOfRepeatedSectionsWins) {
  TScratchFolder folder;
  const std::string file = folder / "twice.ini";
  WriteBytes(file, "[A]\nx=1\n[B]\nx=2\n[a]\nx=3\ny=4\n");
  const TIniFile ini(file);
  EXPECT_EQ(ini.ReadInteger("A", "x", 0), 1);
  EXPECT_EQ(ini.ReadInteger("A", "y", 0), 4);
  EXPECT_EQ(ini.ReadInteger("B", "x", 0), 2);
}

TEST(IniFileTest, AMissingFileGivesTheDefaults) {
  TScratchFolder folder;
  const TIniFile ini(folder / "missing.ini");
  EXPECT_EQ(ini.ReadString("HOST", "IP", ""), "");
  EXPECT_EQ(ini.ReadInteger("HOST", "Port", 0), 0);
  // A path that names a folder is treated like a missing file: building the object raises nothing
  // and reads give the default.
  const TIniFile folder_as_file(folder.Path());
  EXPECT_EQ(folder_as_file.ReadString("HOST", "IP", "d"), "d");
}

}  // namespace
