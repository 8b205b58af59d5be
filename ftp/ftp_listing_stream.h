#ifndef QNT_FTP_FTP_LISTING_STREAM_H_
#define QNT_FTP_FTP_LISTING_STREAM_H_

#include <memory>
#include <string>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_list_item.h"
#include "ftp/ftp_list_source.h"

// The lines of a LIST or NLST, formatted from a list source as the data
// channel asks for them: the long line of each entry in the listing's style,
// or its name alone.
class TQnFTPListingStream : public TQnLineSource {
 public:
  // `format` carries the style (and the custom line hook) of the lines; no
  // source gives an empty listing.
  TQnFTPListingStream(std::unique_ptr<TQnFTPListItems> format,
                      std::unique_ptr<TQnFTPListSource> source, bool details);

  bool NextLine(std::string& line) override;

 private:
  std::unique_ptr<TQnFTPListItems> format_;
  std::unique_ptr<TQnFTPListSource> source_;
  bool details_;
};

#endif  // QNT_FTP_FTP_LISTING_STREAM_H_
