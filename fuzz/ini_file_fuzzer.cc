// Reads hostile INI files and checks the reader's rules: names without regard
// to letter case, bounded values, integers read as the platform reads them; and
// that a file written from known pairs reads back exactly.
//
// Input: with a first byte "W", the rest builds a file of known pairs (see
// WriteKnownPairs); otherwise the bytes are the file itself.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/ini_file.h"
#include "platform/text.h"

namespace {

// One scratch file per process, rewritten for every input.
const std::string& ScratchFile() {
  static const std::string name = [] {
    std::string file = "/tmp/qn_fuzz_ini_" + std::to_string(std::random_device()());
    std::atexit([] { std::remove(ScratchFile().c_str()); });
    return file;
  }();
  return name;
}

void WriteScratch(std::string_view content) {
  std::FILE* file = std::fopen(ScratchFile().c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  return lines;
}

struct Query {
  std::string section;
  std::string key;
};

// Candidate names taken from the file as a careless reader would see them;
// they only choose what to ask, the checks do not rely on them.
std::vector<Query> Candidates(std::string_view text) {
  std::vector<Query> queries = {{"HOST", "IP"}, {"HOST", "Port"}, {"Server", "DataPort"}};
  std::string section;
  for (const std::string& raw : SplitLines(text)) {
    const std::string line = Trim(raw);
    if (!line.empty() && line.front() == '[') {
      section = Trim(line.substr(1, line.find(']') == std::string::npos ? std::string::npos
                                                                        : line.find(']') - 1));
    } else if (const size_t equals = line.find('='); equals != std::string::npos) {
      queries.push_back({section, Trim(line.substr(0, equals))});
    }
    if (queries.size() >= 32) break;
  }
  return queries;
}

void CheckQuery(const TIniFile& ini, const Query& q) {
  constexpr std::string_view kMissingA = "\x01missing-a";
  constexpr std::string_view kMissingB = "\x01missing-b";
  const std::string value = ini.ReadString(q.section, q.key, kMissingA);
  const bool present = value != kMissingA || ini.ReadString(q.section, q.key, kMissingB) != kMissingB;
  if (!present) {
    QN_FUZZ_CHECK(ini.ReadInteger(q.section, q.key, 7) == 7, "missing key read as a number");
    return;
  }
  QN_FUZZ_CHECK(value.size() <= 2047, "value of %zu characters", value.size());
  QN_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, "value holds a line end");
  QN_FUZZ_CHECK(ini.ReadString(UpperCase(q.section), UpperCase(q.key), kMissingA) == value &&
                    ini.ReadString(LowerCase(q.section), LowerCase(q.key), kMissingA) == value,
                "[%s] %s depends on letter case", q.section.c_str(), q.key.c_str());
  const int32_t as_number_a = ini.ReadInteger(q.section, q.key, 7);
  const int32_t as_number_b = ini.ReadInteger(q.section, q.key, 8);
  QN_FUZZ_CHECK(as_number_a == StrToIntDef(value, 7) && as_number_b == StrToIntDef(value, 8),
                "'%s' read as %d/%d, the platform reads %d/%d", value.c_str(), as_number_a,
                as_number_b, StrToIntDef(value, 7), StrToIntDef(value, 8));
}

// Pairs made of safe characters only, so the expected reading is unambiguous:
// every byte picks a character; 0xFF ends a name or value.
void WriteKnownPairs(std::string_view input) {
  static constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-";
  static constexpr std::string_view kValueChars = "abcXYZ0189 ,.:/\\$x-+\t";
  struct Pair {
    std::string section, key, value;
  };
  std::vector<Pair> pairs;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = 0; i < input.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(input[i]);
    if (b == 0xFF) {
      fields.push_back(field);
      field.clear();
    } else {
      const std::string_view chars = fields.size() % 3 == 2 ? kValueChars : kNameChars;
      field += chars[b % chars.size()];
    }
  }
  fields.push_back(field);
  std::string file;
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    Pair p{fields[i], fields[i + 1], Trim(fields[i + 2])};
    if (p.section.empty() || p.key.empty() || p.value.size() > 2047) continue;
    file += "[" + p.section + "]\r\n " + p.key + " = " + fields[i + 2] + "\n";
    pairs.push_back(p);
  }
  WriteScratch(file);
  const TIniFile ini(ScratchFile());
  for (size_t i = 0; i < pairs.size(); ++i) {
    bool first = true;  // the first of the pairs with the same names counts
    for (size_t j = 0; j < i; ++j) {
      first = first && !(SameText(pairs[j].section, pairs[i].section) &&
                         SameText(pairs[j].key, pairs[i].key));
    }
    if (!first) continue;
    const std::string got = ini.ReadString(pairs[i].section, pairs[i].key, "\x01missing");
    QN_FUZZ_CHECK(got == pairs[i].value, "[%s] %s = '%s' read as '%s'", pairs[i].section.c_str(),
                  pairs[i].key.c_str(), pairs[i].value.c_str(), got.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = FuzzText(data, size);
  if (!input.empty() && input.front() == 'W') {
    WriteKnownPairs(input.substr(1));
    return 0;
  }
  WriteScratch(input);
  const TIniFile ini(ScratchFile());
  for (const Query& q : Candidates(input)) CheckQuery(ini, q);
  return 0;
}
