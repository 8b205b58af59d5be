#ifndef QNT_APP_FOLDER_LIST_SOURCE_H_
#define QNT_APP_FOLDER_LIST_SOURCE_H_

#include <memory>

#include "ftp/ftp_list_source.h"
#include "platform/root_folder.h"

// Fills a listing entry from a folder entry, as this application shows every
// entry: its name, size, local time and kind, owner "Brightfen", group "User"
// and "rwx" for all.
void FillListItem(const TRootEntry& entry, TQnFTPListItem& item);

// The entries of one folder beneath the root, read from the file system one at
// a time as the listing is sent. The root folder must outlive it.
class TFolderListSource : public TQnFTPListSource {
 public:
  explicit TFolderListSource(std::unique_ptr<TRootFolderListing> listing);
  bool Next(TQnFTPListItem& entry) override;

 private:
  std::unique_ptr<TRootFolderListing> listing_;
};

#endif  // QNT_APP_FOLDER_LIST_SOURCE_H_
