#ifndef QNT_FTP_FTP_LISTING_STREAM_H_
#define QNT_FTP_FTP_LISTING_STREAM_H_

#include <memory>
#include <string>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_list_item.h"
#include "ftp/ftp_list_source.h"

// What each line of a listing shows of its entry.
enum TQnListingLines {
  llLong,     // LIST and STAT: the long line in the listing's style
  llNames,    // NLST: the name alone
  llMachine,  // MLSD: the selected facts and the name
};

// The lines of a listing, formatted from a list source as the data channel
// asks for them.
class TQnFTPListingStream : public TQnLineSource {
 public:
  // `format` carries the style (and the custom line hook) of long lines;
  // `facts` the MLST facts (TQnMlstFact bits) of machine lines. No source
  // gives an empty listing.
  TQnFTPListingStream(std::unique_ptr<TQnFTPListItems> format,
                      std::unique_ptr<TQnFTPListSource> source, TQnListingLines lines,
                      unsigned facts = 0);

  bool NextLine(std::string& line) override;

 private:
  std::unique_ptr<TQnFTPListItems> format_;
  std::unique_ptr<TQnFTPListSource> source_;
  TQnListingLines lines_;
  unsigned facts_;
};

#endif  // QNT_FTP_FTP_LISTING_STREAM_H_
