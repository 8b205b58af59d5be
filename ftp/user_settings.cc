/*
 * Turns the text of a settings file into immutable per-account settings and finds the ones that
 * apply to a name. Parse works in two passes: the first gathers sections and keys with their line
 * numbers, the second checks the values and builds the settings. Layering is done by copying:
 * "[*]" is applied first and each named account starts as a copy of the result, while the
 * anonymous settings start from the constructor's defaults.
 */
#include "ftp/user_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/code_page_text.h"
#include "platform/text.h"

namespace {

// `path` with "/" first, "." and empty components dropped and ".." taking
// away the component before it (never climbing above "/"), no trailing "/".
std::string FoldFolder(std::string_view path) {
  // The parts are views into `path`, joined only at the end. For "/pub/../../x//y/", "pub" is
  // pushed and popped, the second ".." finds nothing to pop, and "x" and "y" remain, giving
  // "/x/y".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string folded;
  for (std::string_view part : parts) {
    folded += '/';
    folded += part;
  }
  return folded.empty() ? "/" : folded;
}

// One section of the file with its keys in file order.
struct Section {
  struct Key {
    std::string key;
    std::string value;
    int line;
  };
  std::string name;
  std::vector<Key> keys;
};

[[noreturn]] void Fail(const std::string& file_name, int line, std::string_view key,
                       const std::string& reason) {
  throw EQnUserSettingsError(StrFormat("%s line %d: %.*s: %s", file_name.c_str(), line,
                                       static_cast<int>(key.size()), key.data(), reason.c_str()));
}

bool ReadFlag(std::string_view value, bool& flag) {
  if (value != "0" && value != "1") return false;
  flag = value == "1";
  return true;
}

// The whole value must be used up: "12k" stops early, a number too big for int64_t gives an error,
// and "+5" is refused because from_chars takes no plus sign. "-1" is written to `count` before the
// range check refuses it, so use `count` only on true.
bool ReadCount(std::string_view value, int64_t& count) {
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, count);
  return !value.empty() && error == std::errc() && stop == end && count >= 0;
}

}  // namespace

// Replaces in a single pass, so a "%u" inside the user's name is not expanded again, and a "%"
// before another character is kept. With home "/users/%u", user "ann" gets "/users/ann".
std::string TQnAccountSettings::HomeOf(std::string_view user) const {
  std::string expanded;
  for (size_t i = 0; i < home.size(); ++i) {
    if (home[i] == '%' && i + 1 < home.size() && home[i + 1] == 'u') {
      expanded += user;
      ++i;
    } else {
      expanded += home[i];
    }
  }
  return FoldFolder(expanded);
}

// Parse builds on an object made here, so these read-only anonymous rules are also the base that
// an "[anonymous]" section changes.
TQnUserSettings::TQnUserSettings() {
  every_ = std::make_shared<TQnAccountSettings>();
  auto anonymous = std::make_shared<TQnAccountSettings>();
  anonymous->rules = TQnAccessRules(kReadRights);
  anonymous_ = std::move(anonymous);
}

std::shared_ptr<const TQnUserSettings> TQnUserSettings::Parse(std::string_view text,
                                                              const std::string& file_name) {
  // Sections in file order; one of a name given twice takes both parts' keys.
  std::vector<Section> sections;
  // An index, not a pointer: the vector grows.
  size_t current = SIZE_MAX;
  int line_number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    ++line_number;
    // CR LF is one line end.
    start = end + (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n' ? 2 : 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']' || line.size() < 3) Fail(file_name, line_number, line, "not a section");
      const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      const auto found = std::find_if(sections.begin(), sections.end(), [&name](const Section& s) {
        return SameTextInCodePage(s.name, name);
      });
      // Taken before push_back, which may invalidate `found`. For a new name the distance equals
      // the old size, which is the index the new section gets.
      current = static_cast<size_t>(found - sections.begin());
      if (found == sections.end()) sections.push_back(Section{name, {}});
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) Fail(file_name, line_number, line, "not a key = value line");
    const std::string key = Trim(std::string_view(line).substr(0, equals));
    const std::string value = Trim(std::string_view(line).substr(equals + 1));
    if (current == SIZE_MAX) Fail(file_name, line_number, key, "a key before the first section");
    std::vector<Section::Key>& keys = sections[current].keys;
    // Runs over the merged section, so a key repeated in a later part of the same name is refused
    // as well.
    for (const Section::Key& earlier : keys) {
      if (SameText(earlier.key, key)) {
        Fail(file_name, line_number, key, StrFormat("given twice (first on line %d)", earlier.line));
      }
    }
    keys.push_back({key, value, line_number});
  }

  auto settings = std::make_shared<TQnUserSettings>();
  // Every key is checked, of every section, so that a mistake in a section
  // nobody logs in with yet is found now and not at some later log-in.
  const auto apply = [&file_name](const Section& section, TQnAccountSettings& account) {
    // Runs after the whole text is gathered, so a malformed line is reported before a bad value on
    // an earlier line. Keys the section lacks leave `account` as passed in, which the layering
    // relies on.
    for (const Section::Key& k : section.keys) {
      const std::string& key = k.key;
      const std::string& value = k.value;
      if (SameText(key, "Home")) {
        account.home = FoldFolder(value);
      } else if (SameText(key, "CreateHome")) {
        if (!ReadFlag(value, account.create_home)) Fail(file_name, k.line, key, "must be 0 or 1");
      } else if (SameText(key, "Disabled")) {
        if (!ReadFlag(value, account.disabled)) Fail(file_name, k.line, key, "must be 0 or 1");
      } else if (SameText(key.substr(0, 6), "Rights") &&
                 (key.size() == 6 || key[6] == ' ' || key[6] == '\t')) {
        // Reached for "Rights" alone or followed by a blank; "Rights/pub" fails that test and ends
        // as an unknown key.
        unsigned rights = 0;
        std::string bad_word;
        if (!ParseRights(value, rights, bad_word)) {
          Fail(file_name, k.line, key,
               bad_word.empty() ? "no rights given (none for no rights)"
                                : "unknown right \"" + bad_word + "\"");
        }
        const std::string folder = Trim(std::string_view(key).substr(6));
        if (folder.empty()) {
          account.rules.SetHomeRights(rights);
        } else if (folder[0] != '/') {
          Fail(file_name, k.line, key, "the folder must start with \"/\"");
        } else {
          account.rules.SetFolderRights(FoldFolder(folder), rights);
        }
      } else {
        struct Count {
          const char* name;
          int64_t TQnAccountSettings::*field;
        };
        // Ties each name to the member it fills, so one lookup and one range check serve all these
        // limits.
        static constexpr Count kCounts[] = {
            {"DownloadRate", &TQnAccountSettings::download_rate},
            {"UploadRate", &TQnAccountSettings::upload_rate},
            {"SessionDownloadRate", &TQnAccountSettings::session_download_rate},
            {"SessionUploadRate", &TQnAccountSettings::session_upload_rate},
            {"QuotaBytes", &TQnAccountSettings::quota_bytes},
            {"QuotaFiles", &TQnAccountSettings::quota_files},
        };
        const auto count = std::find_if(std::begin(kCounts), std::end(kCounts),
                                        [&key](const Count& c) { return SameText(key, c.name); });
        if (count == std::end(kCounts)) Fail(file_name, k.line, key, "unknown key");
        if (!ReadCount(value, account.*(count->field))) {
          Fail(file_name, k.line, key, "must be a whole number, 0 or more");
        }
      }
    }
  };

  const auto find = [&sections](std::string_view name) -> const Section* {
    for (const Section& s : sections) {
      if (SameTextInCodePage(s.name, name)) return &s;
    }
    return nullptr;
  };
  auto every = std::make_shared<TQnAccountSettings>();
  if (const Section* s = find("*")) apply(*s, *every);
  auto anonymous = std::make_shared<TQnAccountSettings>(*settings->anonymous_);
  if (const Section* s = find("anonymous")) apply(*s, *anonymous);
  // Copied, not moved: the loop below still reads `*every`.
  settings->every_ = every;
  settings->anonymous_ = std::move(anonymous);
  for (const Section& s : sections) {
    if (s.name == "*" || SameTextInCodePage(s.name, "anonymous")) continue;
    // With DownloadRate=100 and QuotaFiles=5 in "[*]" and QuotaFiles=9 in "[ann]", ann gets 100
    // and 9. "[*]" is already applied by now, so it may stand after "[ann]" in the file.
    auto account = std::make_shared<TQnAccountSettings>(*every);
    apply(s, *account);
    settings->accounts_.push_back({s.name, std::move(account)});
  }
  return settings;
}

// Parse merges sections of one name, so the first match is the only one. "anonymous" has no entry
// here and would get the "[*]" settings; ForAnonymous gives its own. The returned pointer keeps
// the settings alive even after this object is gone.
std::shared_ptr<const TQnAccountSettings> TQnUserSettings::ForAccount(std::string_view user) const {
  for (const Named& named : accounts_) {
    if (SameTextInCodePage(named.name, user)) return named.settings;
  }
  return every_;
}
