#ifndef QNT_FTP_ACCESS_RIGHTS_H_
#define QNT_FTP_ACCESS_RIGHTS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What an account may do, as bits; each file command needs one of them.
enum TQnRight : unsigned {
  arList = 1u << 0,       // LIST, NLST, MLSD, MLST, STAT of a folder, SIZE, MDTM
  arDownload = 1u << 1,   // RETR
  arUpload = 1u << 2,     // STOR, STOU of a new file
  arOverwrite = 1u << 3,  // STOR over an existing file
  arAppend = 1u << 4,     // APPE
  arDelete = 1u << 5,     // DELE
  arRename = 1u << 6,     // RNFR, RNTO
  arMkdir = 1u << 7,      // MKD
  arRmdir = 1u << 8,      // RMD
  arSettime = 1u << 9,    // MFMT
  // No word of Users.ini: CWD into a folder, which holds wherever some folder
  // at or below it grants any right.
  arEnter = 1u << 10,
};
inline constexpr unsigned kNoRights = 0;
inline constexpr unsigned kReadRights = arList | arDownload;
inline constexpr unsigned kAllRights = (1u << 10) - 1;

// The rights named by `text`: words separated by "," and blanks, each a right
// ("list", "upload", ...) or "read" (list and download), "all" or "none";
// letter case ignored. False, with the word in `bad_word`, for a word that
// names none, or for a text without any word. Pure; any thread.
bool ParseRights(std::string_view text, unsigned& rights, std::string& bad_word);
// The words of `rights` joined by ", " ("all", "none" or "list, upload"), as the
// log shows them.
std::string RightsText(unsigned rights);

// The rights of one account by folder: the rights of its home and the rights
// of folders beneath it, each for the folder and everything below it; the most
// specific folder wins. Paths are FTP paths as the account sees them ("/"
// first, "." and ".." folded). Immutable once built; any thread.
class TQnAccessRules {
 public:
  explicit TQnAccessRules(unsigned rights = kAllRights) : home_rights_(rights) {}

  unsigned HomeRights() const { return home_rights_; }
  void SetHomeRights(unsigned rights) { home_rights_ = rights; }
  // Sets the rights of `folder` (folded; "/" is the home itself) and below it,
  // replacing an earlier setting of the same folder.
  void SetFolderRights(std::string_view folder, unsigned rights);
  // Whether `folder` (folded) has a setting of its own.
  bool HasFolder(std::string_view folder) const;

  // The rights that hold for `path`: those of the deepest folder set that is
  // `path` or lies above it, else the home's. Costs one comparison per folder
  // set, no allocation.
  unsigned RightsAt(std::string_view path) const;
  // Whether any right holds at `folder` or anywhere below it: a folder that
  // grants nothing itself can still be entered on the way to one that does.
  bool AnyRightAtOrBelow(std::string_view folder) const;

 private:
  unsigned home_rights_;
  // Deepest first, so the first that covers a path is the most specific.
  std::vector<std::pair<std::string, unsigned>> folders_;
};

// `folder` covers `path`: they are equal, `folder` is "/", or `path` goes on
// below `folder` after a "/".
bool FolderCovers(std::string_view folder, std::string_view path);

#endif  // QNT_FTP_ACCESS_RIGHTS_H_
