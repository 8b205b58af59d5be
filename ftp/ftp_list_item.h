#ifndef QNT_FTP_FTP_LIST_ITEM_H_
#define QNT_FTP_FTP_LIST_ITEM_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "platform/date_time.h"
#include "platform/owned_collection.h"

enum TQnFTPEntryKind { ekDirectory = 0, ekFile = 1, ekLink = 2 };

enum TQnFTPListStyle {
  lsRaw = 0,
  lsDos = 1,
  lsUnix = 2,
  lsVax = 3,
  lsNamesOnly = 4,
  lsUnknown = 5,
  lsCustom = 6,
};

// One entry of a directory listing, filled by the application's listing handler.
// Plain data: the fields are public, as the handler sets them one by one.
struct TQnFTPListItem {
  int64_t EntrySize = 0;
  std::string LineText;   // the whole line in the lsRaw style
  std::string EntryName;  // last column of every style
  std::string GroupRights = "???";
  std::string GroupLabel = "????????";
  std::string OwnerRights = "???";
  std::string OwnerLabel = "????????";
  std::string OtherRights = "???";
  TDateTime EntryTime = 0;  // local time; 0 is the platform's zero date
  TQnFTPEntryKind EntryKind = ekFile;
  // The same moment as a file time (seconds since 1970-01-01 UTC), when the
  // handler knows it; machine listings then need not convert EntryTime.
  std::optional<std::time_t> EntryFileTime;
  // What the listing's account may do with the entry (TQnRight bits, arEnter
  // for a folder it may enter), which the perm fact of machine listings
  // shows; all bits when the handler does not say.
  unsigned AccountRights = ~0u;
};

// Text hook of the lsCustom style: (entry, var text).
using TQnCustomLineHook = std::function<void(TQnFTPListItem& AItem, std::string& VText)>;

// The entries of one listing, in the order they were added, with the line style
// that ListLine applies. Lives on one session thread for one listing.
class TQnFTPListItems : public TOwnedCollection<TQnFTPListItem> {
 public:
  TQnFTPListItems();

  // Appends an entry with the defaults above and returns it.
  TQnFTPListItem& Add();

  TQnFTPListStyle ListStyle() const { return list_style_; }
  void SetListStyle(TQnFTPListStyle style) { list_style_ = style; }

  // Used by lsCustom; none by default.
  TQnCustomLineHook CustomLineHook;

  // The local time the Unix-style year rule compares against; Now unless a
  // caller (a test, say) sets another clock. A listing is one moment: the clock
  // is read once, for the first Unix-style line.
  std::function<TDateTime()> Clock;

  // Unix and VAX style: an entry of another year shows the year right-aligned
  // in five columns and one blank before the name ("Mar 02  2003 a.txt"), as
  // ls -l prints it, instead of the year and two blanks (False).
  bool AlignedYear() const { return aligned_year_; }
  void SetAlignedYear(bool aligned) { aligned_year_ = aligned; }

  // The entry's line in ListStyle, without a line end. In the Unix and VAX styles
  // a directory's EntrySize is set to 512 first. Month names are English,
  // whatever the locale.
  std::string ListLine(TQnFTPListItem& entry) const;
  // The same line appended to `line`, whose room is reused from line to line.
  void AppendListLine(TQnFTPListItem& entry, std::string& line) const;

 private:
  // The two-digit year of Clock, read with the first Unix-style line; -1 before.
  int CurrentYear() const;

  TQnFTPListStyle list_style_ = lsUnix;
  bool aligned_year_ = false;
  mutable int current_year_ = -1;
};

#endif  // QNT_FTP_FTP_LIST_ITEM_H_
