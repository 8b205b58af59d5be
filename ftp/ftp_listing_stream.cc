#include "ftp/ftp_listing_stream.h"

#include <utility>

TQnFTPListingStream::TQnFTPListingStream(std::unique_ptr<TQnFTPListItems> format,
                                         std::unique_ptr<TQnFTPListSource> source, bool details)
    : format_(std::move(format)), source_(std::move(source)), details_(details) {}

bool TQnFTPListingStream::NextLine(std::string& line) {
  if (!source_) return false;
  TQnFTPListItem entry;
  if (!source_->Next(entry)) {
    source_.reset();  // the folder is let go as soon as it is read
    return false;
  }
  line = details_ ? format_->ListLine(entry) : std::move(entry.EntryName);
  return true;
}
