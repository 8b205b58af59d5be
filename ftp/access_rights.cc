#include "ftp/access_rights.h"

#include <algorithm>

#include "platform/text.h"

namespace {

struct RightName {
  const char* name;
  unsigned rights;
};

// In the order the log shows them.
constexpr RightName kRightNames[] = {
    {"list", arList},       {"download", arDownload}, {"upload", arUpload},
    {"overwrite", arOverwrite}, {"append", arAppend}, {"delete", arDelete},
    {"rename", arRename},   {"mkdir", arMkdir},       {"rmdir", arRmdir},
    {"settime", arSettime},
};

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

}  // namespace

bool ParseRights(std::string_view text, unsigned& rights, std::string& bad_word) {
  unsigned parsed = kNoRights;
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    i = end;
    any = true;
    if (SameText(word, "all")) {
      parsed |= kAllRights;
    } else if (SameText(word, "read")) {
      parsed |= kReadRights;
    } else if (SameText(word, "none")) {
      // Adds nothing: "none" alone is the empty set.
    } else {
      const auto found = std::find_if(std::begin(kRightNames), std::end(kRightNames),
                                      [word](const RightName& r) { return SameText(word, r.name); });
      if (found == std::end(kRightNames)) {
        bad_word = word;
        return false;
      }
      parsed |= found->rights;
    }
  }
  if (!any) {
    bad_word.clear();
    return false;
  }
  rights = parsed;
  return true;
}

std::string RightsText(unsigned rights) {
  if (rights == kAllRights) return "all";
  if (rights == kNoRights) return "none";
  std::string text;
  for (const RightName& r : kRightNames) {
    if ((rights & r.rights) == 0) continue;
    if (!text.empty()) text += ", ";
    text += r.name;
  }
  return text;
}

bool FolderCovers(std::string_view folder, std::string_view path) {
  if (folder == "/") return true;
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

void TQnAccessRules::SetFolderRights(std::string_view folder, unsigned rights) {
  if (folder == "/") {
    home_rights_ = rights;
    return;
  }
  for (auto& entry : folders_) {
    if (entry.first == folder) {
      entry.second = rights;
      return;
    }
  }
  // Deeper folders have longer paths, so longest first puts every folder
  // before the folders above it.
  const auto place = std::find_if(folders_.begin(), folders_.end(), [folder](const auto& entry) {
    return entry.first.size() < folder.size();
  });
  folders_.emplace(place, std::string(folder), rights);
}

bool TQnAccessRules::HasFolder(std::string_view folder) const {
  return std::any_of(folders_.begin(), folders_.end(),
                     [folder](const auto& entry) { return entry.first == folder; });
}

unsigned TQnAccessRules::RightsAt(std::string_view path) const {
  for (const auto& entry : folders_) {
    if (FolderCovers(entry.first, path)) return entry.second;
  }
  return home_rights_;
}

bool TQnAccessRules::AnyRightAtOrBelow(std::string_view folder) const {
  if (RightsAt(folder) != kNoRights) return true;
  return std::any_of(folders_.begin(), folders_.end(), [folder](const auto& entry) {
    return entry.second != kNoRights && FolderCovers(folder, entry.first);
  });
}
