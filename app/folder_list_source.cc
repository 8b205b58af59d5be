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

bool NextListableEntry(TRootFolderListing& listing, TRootEntry& entry,
                       const TLeftOutEntry& left_out) {
  while (listing.Next(entry)) {
    if (!HoldsLineBreak(entry.name)) return true;
    left_out(entry.name);
  }
  return false;
}

TFolderListSource::TFolderListSource(std::unique_ptr<TRootFolderListing> listing,
                                     TLeftOutEntry left_out)
    : listing_(std::move(listing)), left_out_(std::move(left_out)) {}

bool TFolderListSource::Next(TQnFTPListItem& entry) {
  TRootEntry folder_entry;
  if (!NextListableEntry(*listing_, folder_entry, left_out_)) return false;
  FillListItem(folder_entry, entry);
  return true;
}
