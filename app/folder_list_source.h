#ifndef QNT_APP_FOLDER_LIST_SOURCE_H_
#define QNT_APP_FOLDER_LIST_SOURCE_H_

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

// The entries of one folder beneath a home, read from the file system one at
// a time as the listing is sent, with the rights of the account on each. It
// holds the home and the account's settings itself.
class TFolderListSource : public TQnFTPListSource {
 public:
  // `account` may be none (every right); `folder` is the listed folder beneath
  // the home.
  TFolderListSource(std::unique_ptr<TRootFolderListing> listing,
                    std::shared_ptr<const TRootFolder> home,
                    std::shared_ptr<const TQnAccountSettings> account, std::string folder);
  bool Next(TQnFTPListItem& entry) override;

 private:
  // Declared first, so that the listing, which reads it, goes first.
  std::shared_ptr<const TRootFolder> home_;
  std::unique_ptr<TRootFolderListing> listing_;
  std::shared_ptr<const TQnAccountSettings> account_;
  std::string folder_;
};

#endif  // QNT_APP_FOLDER_LIST_SOURCE_H_
