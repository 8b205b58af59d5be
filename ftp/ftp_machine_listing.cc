#include "ftp/ftp_machine_listing.h"

#include "ftp/access_rights.h"
#include "platform/date_time.h"
#include "platform/text.h"

namespace {

struct FactName {
  TQnMlstFact fact;
  const char* name;
};

// The order of the rows is the order in which both fact lists come out. The names must agree with
// those MachineListingLine spells out itself.
constexpr FactName kFacts[] = {{mfType, "type"},
                               {mfSize, "size"},
                               {mfModify, "modify"},
                               {mfPerm, "perm"},
                               {mfUnixMode, "unix.mode"}};

bool Has(const std::string& rights, char letter) {
  return rights.find(letter) != std::string::npos;
}

// The three permission bits of one rights text ("rwx", "r-x", "???").
int ModeBits(const std::string& rights) {
  return (Has(rights, 'r') ? 4 : 0) | (Has(rights, 'w') ? 2 : 0) | (Has(rights, 'x') ? 1 : 0);
}

// RFC 3659 section 7.5.5: a, d, f, r, w for files; c, d, e, l, m, p for
// folders. Folders are never renamed here, so "f" is not offered for them.
// Each letter also needs the account's right for it (AccountRights).
std::string PermLetters(const TQnFTPListItem& entry) {
  const std::string& rights = entry.OwnerRights;
  const unsigned account = entry.AccountRights;
  std::string letters;
  const auto add = [&letters, account](char letter, unsigned right) {
    if (account & right) letters += letter;
  };
  if (entry.EntryKind == ekDirectory) {
    if (Has(rights, 'x')) add('e', arEnter);
    if (Has(rights, 'r')) add('l', arList);
    if (Has(rights, 'w')) {
      add('c', arUpload);
      add('d', arRmdir);
      add('m', arMkdir);
      add('p', arDelete);
    }
  } else {
    if (Has(rights, 'r')) add('r', arDownload);
    if (Has(rights, 'w')) {
      add('a', arAppend);
      add('d', arDelete);
      add('f', arRename);
      add('w', arOverwrite);
    }
  }
  return letters;
}

}  // namespace

std::string MlstFactList(unsigned selected) {
  std::string list;
  for (const FactName& f : kFacts) {
    list += f.name;
    if (selected & f.fact) list += '*';
    list += ';';
  }
  return list;
}

std::string MlstFactNames(unsigned selected) {
  std::string names;
  for (const FactName& f : kFacts) {
    if (selected & f.fact) names += std::string(f.name) + ';';
  }
  return names;
}

unsigned ParseMlstFacts(std::string_view text) {
  unsigned selected = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    for (const FactName& f : kFacts) {
      if (SameText(name, f.name)) selected |= f.fact;
    }
    // "type;size;" is cut into 0-4 and 5-9 and gives 1 | 2 = 3. Without a closing ";" end is the
    // text's size, so start passes it and the loop ends.
    start = end + 1;
  }
  return selected;
}

std::string MachineListingLine(const TQnFTPListItem& entry, unsigned facts, std::string_view type,
                               std::string_view name) {
  std::string line;
  if (facts & mfType) {
    line += "type=";
    if (!type.empty()) {
      line += type;
    } else {
      line += entry.EntryKind == ekDirectory ? "dir"
              : entry.EntryKind == ekLink    ? "OS.unix=slink"
                                             : "file";
    }
    line += ';';
  }
  // A folder gets no size fact even when it is selected; a link does.
  if ((facts & mfSize) && entry.EntryKind != ekDirectory) {
    line += "size=" + std::to_string(entry.EntrySize) + ';';
  }
  if (facts & mfModify) {
    const std::time_t time = entry.EntryFileTime.has_value()
                                 ? *entry.EntryFileTime
                                 : LocalDateTimeToFileTime(entry.EntryTime);
    line += "modify=" + FormatFileTimeUTC(time) + ';';
  }
  if (facts & mfPerm) line += "perm=" + PermLetters(entry) + ';';
  if (facts & mfUnixMode) {
    // "rwx", "r-x" and "r--" give 7, 5 and 4, so 448 | 40 | 4 = 492, written as 0754.
    const int mode = ModeBits(entry.OwnerRights) << 6 | ModeBits(entry.GroupRights) << 3 |
                     ModeBits(entry.OtherRights);
    line += StrFormat("unix.mode=0%o;", static_cast<unsigned>(mode));
  }
  // Written even when no fact is, so the name still follows a blank.
  line += ' ';
  line += name;
  return line;
}
