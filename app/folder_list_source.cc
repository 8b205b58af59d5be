/*
 * Turns the entries of a folder into listing items, one for each call of TFolderListSource::Next.
 * Each call takes the next entry that fits on a line, fills the item from it and, when there is an
 * account, adds that account's rights. SetAccountRights needs the entry's name, so FillListItem
 * runs first.
 */
#include "app/folder_list_source.h"

#include <utility>

#include "app/path_helpers.h"
#include "platform/date_time.h"

void FillListItem(const TRootEntry& entry, TQnFTPListItem& item) {
  item.EntryName = entry.name;
  item.EntrySize = entry.size;
  item.EntryTime = FileTimeToLocalDateTime(entry.last_write);
  item.EntryFileTime = entry.last_write;
  item.EntryKind = entry.is_folder ? ekDirectory : ekFile;
  item.OwnerLabel = "Brightfen";
  item.GroupLabel = "User";
  item.OwnerRights = "rwx";
  item.GroupRights = "rwx";
  item.OtherRights = "rwx";
}

void SetAccountRights(const TQnAccessRules& rules, const std::string& folder,
                      TQnFTPListItem& item) {
  // The rules name paths as the account sees them, "/" first.
  std::string path = "/" + folder;
  // The parent drops the last part: "/a/b" gives "/a", while "/a" and "/" both give "/", as the
  // first slash must stay.
  if (item.EntryName == "..") {
    const size_t slash = path.rfind('/');
    path.erase(slash == 0 ? 1 : slash);
  } else if (item.EntryName != ".") {
    // The home is "/" already; a second slash would give "//name".
    if (path.size() > 1) path += '/';
    path += item.EntryName;
  }
  item.AccountRights = rules.RightsAt(path);
  // A folder with no rights of its own must still let the account through to a path below it that
  // has some.
  if (rules.AnyRightAtOrBelow(path)) item.AccountRights |= arEnter;
}

bool NextListableEntry(TRootFolderListing& listing, TRootEntry& entry,
                       const TLeftOutEntry& left_out) {
  while (listing.Next(entry)) {
    if (!HoldsLineBreak(entry.name)) return true;
    left_out(entry.name);
  }
  return false;
}

TFolderListSource::TFolderListSource(std::unique_ptr<TRootFolderListing> listing,
                                     std::shared_ptr<const TRootFolder> home,
                                     std::shared_ptr<const TQnAccountSettings> account,
                                     std::string folder, TLeftOutEntry left_out)
    : home_(std::move(home)),
      listing_(std::move(listing)),
      account_(std::move(account)),
      folder_(std::move(folder)),
      left_out_(std::move(left_out)) {}

bool TFolderListSource::Next(TQnFTPListItem& entry) {
  TRootEntry folder_entry;
  if (!NextListableEntry(*listing_, folder_entry, left_out_)) return false;
  FillListItem(folder_entry, entry);
  if (account_) SetAccountRights(account_->rules, folder_, entry);
  return true;
}
