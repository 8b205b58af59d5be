#ifndef QNT_APP_FOLDER_LIST_SOURCE_H_
#define QNT_APP_FOLDER_LIST_SOURCE_H_

#include <functional>
#include <memory>
#include <string>

#include "ftp/ftp_list_source.h"
#include "platform/root_folder.h"

// Fills a listing entry from a folder entry, as this application shows every
// entry: its name, size, local time and kind, owner "Brightfen", group "User"
// and "rwx" for all.
void FillListItem(const TRootEntry& entry, TQnFTPListItem& item);

// Told the name of each entry that a listing leaves out, as it is passed; on
// the thread that reads the listing.
using TLeftOutEntry = std::function<void(const std::string& name)>;

// The next entry of `listing` that a listing line can show, into `entry`;
// false at the end. An entry whose name holds a line break (HoldsLineBreak)
// would end its line early and make the rest of it a line of its own, so it
// is skipped and told to `left_out`.
bool NextListableEntry(TRootFolderListing& listing, TRootEntry& entry,
                       const TLeftOutEntry& left_out);

// The entries of one folder beneath the root, read from the file system one at
// a time as the listing is sent, without those NextListableEntry leaves out.
// The root folder, and what `left_out` uses, must outlive it.
class TFolderListSource : public TQnFTPListSource {
 public:
  TFolderListSource(std::unique_ptr<TRootFolderListing> listing, TLeftOutEntry left_out);
  bool Next(TQnFTPListItem& entry) override;

 private:
  std::unique_ptr<TRootFolderListing> listing_;
  TLeftOutEntry left_out_;
};

#endif  // QNT_APP_FOLDER_LIST_SOURCE_H_
