/*
 * Turns the entries of a list source into lines of text, one for each call of NextLine, in the
 * form chosen at construction. Nothing is read ahead, and once the source has ended, later calls
 * answer false.
 */
#include "ftp/ftp_listing_stream.h"

#include <utility>

#include "ftp/ftp_machine_listing.h"

TQnFTPListingStream::TQnFTPListingStream(std::unique_ptr<TQnFTPListItems> format,
                                         std::unique_ptr<TQnFTPListSource> source,
                                         TQnListingLines lines, unsigned facts)
    : format_(std::move(format)), source_(std::move(source)), lines_(lines), facts_(facts) {}

bool TQnFTPListingStream::NextLine(std::string& line) {
  if (!source_) return false;
  TQnFTPListItem entry;
  if (!source_->Next(entry)) {
    source_.reset();  // the folder is let go as soon as it is read
    return false;
  }
  switch (lines_) {
    case llLong:
      // AppendListLine adds to what the string holds, so the previous line's text has to go first.
      line.clear();
      format_->AppendListLine(entry, line);
      break;
    case llNames:
      line = std::move(entry.EntryName);
      break;
    case llMachine: {
      const std::string& name = entry.EntryName;
      const char* type = name == "." ? "cdir" : name == ".." ? "pdir" : "";
      line = MachineListingLine(entry, facts_, type, name);
      break;
    }
  }
  return true;
}
