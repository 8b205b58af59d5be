/*
 * Turns the folder entries read beneath the root into listing entries with fixed owner, group and
 * rights, one at a time for a listing that is sent while it is read.
 */
#include "app/folder_list_source.h"

#include <utility>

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

TFolderListSource::TFolderListSource(std::unique_ptr<TRootFolderListing> listing)
    : listing_(std::move(listing)) {}

bool TFolderListSource::Next(TQnFTPListItem& entry) {
  TRootEntry folder_entry;
  // At the end `entry` keeps what it held, so it means nothing after false.
  if (!listing_->Next(folder_entry)) return false;
  FillListItem(folder_entry, entry);
  return true;
}
