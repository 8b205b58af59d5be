#ifndef QNT_FTP_FTP_LIST_SOURCE_H_
#define QNT_FTP_FTP_LIST_SOURCE_H_

#include "ftp/ftp_list_item.h"

// The entries of one folder listing, handed out one at a time while the
// listing is sent, so that a folder of any size costs the server the same
// memory. Made by the application's OnOpenDirectoryListing handler on the
// session's thread; read, and freed, by whichever thread sends the listing
// (the data channel's, as a rule), one thread at a time. It must therefore not
// use the session's fields.
class TQnFTPListSource {
 public:
  virtual ~TQnFTPListSource() = default;
  // Fills `entry` (which starts with the defaults of a new TQnFTPListItem) with
  // the next entry and returns true; false at the end. An error fails the
  // transfer.
  virtual bool Next(TQnFTPListItem& entry) = 0;
};

#endif  // QNT_FTP_FTP_LIST_SOURCE_H_
