#ifndef QNT_APP_FOLDER_LIST_SOURCE_H_
#define QNT_APP_FOLDER_LIST_SOURCE_H_

#include <functional>
#include <memory>
#include <string>

#include "ftp/access_rights.h"
#include "ftp/ftp_list_source.h"
#include "ftp/user_settings.h"
#include "platform/root_folder.h"

// Fills a listing entry from a folder entry, as this application shows every
// entry: its name, size, local time and kind, owner "Brightfen", group "User"
// and "rwx" for all.
void FillListItem(const TRootEntry& entry, TQnFTPListItem& item);

// Sets the AccountRights of `item`, an entry of the folder `folder` (beneath
// the home, "" for the home itself), from the account's `rules`.
void SetAccountRights(const TQnAccessRules& rules, const std::string& folder,
                      TQnFTPListItem& item);

// Told the name of each entry that a listing leaves out, as it is passed; on
// the thread that reads the listing.
using TLeftOutEntry = std::function<void(const std::string& name)>;

// The next entry of `listing` that a listing line can show, into `entry`;
// false at the end. An entry whose name holds a line break (HoldsLineBreak)
// would end its line early and make the rest of it a line of its own, so it
// is skipped and told to `left_out`.
bool NextListableEntry(TRootFolderListing& listing, TRootEntry& entry,
                       const TLeftOutEntry& left_out);

// The entries of one folder beneath a home, read from the file system one at
// a time as the listing is sent, without those NextListableEntry leaves out,
// with the rights of the account on each. It holds the home and the
// account's settings itself; what `left_out` uses must outlive it.
class TFolderListSource : public TQnFTPListSource {
 public:
  // `account` may be none (every right); `folder` is the listed folder beneath
  // the home.
  TFolderListSource(std::unique_ptr<TRootFolderListing> listing,
                    std::shared_ptr<const TRootFolder> home,
                    std::shared_ptr<const TQnAccountSettings> account, std::string folder,
                    TLeftOutEntry left_out);
  bool Next(TQnFTPListItem& entry) override;

 private:
  // Declared first, so that the listing, which reads it, goes first.
  std::shared_ptr<const TRootFolder> home_;
  std::unique_ptr<TRootFolderListing> listing_;
  std::shared_ptr<const TQnAccountSettings> account_;
  std::string folder_;
  TLeftOutEntry left_out_;
};

#endif  // QNT_APP_FOLDER_LIST_SOURCE_H_
