#ifndef QNT_FTP_FTP_LISTING_FILTER_H_
#define QNT_FTP_FTP_LISTING_FILTER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/ftp_list_item.h"
#include "ftp/ftp_list_source.h"

// Name patterns in LIST, NLST and STAT, and the leaving out of "." and ".." in
// NLST, as the modern command set (Extensions) has them. Pure functions and
// plain values; any thread.

// Whether `component` (one component of a path) is a pattern: it holds "*",
// "?" or a bracket expression "[...]".
bool HoldsNamePattern(std::string_view component);

// Whether the entry `name` matches `pattern` as fnmatch(3) matches file names
// (FNM_PERIOD: a leading "." only by a "." of the pattern, so "*" leaves out
// "." and ".."), or is named `pattern` itself, so that a name holding pattern
// characters is always found by its own name.
bool MatchesNamePattern(const std::string& pattern, const std::string& name);

// Which entries of a folder a listing shows, and how NLST names them.
struct TQnListingFilter {
  // Only the entries that match it (MatchesNamePattern); empty: every entry.
  std::string pattern;
  // "." and ".." left out (NLST): a script that fetches every name would try
  // to download them.
  bool without_dots = false;
  // Put before each name (NLST of "sub/*" names "sub/a.txt", which RETR finds).
  std::string name_prefix;
  // Only the entry of this name, and only when it is no folder: the listing
  // of one file. Empty: any name.
  std::string only_file;

  bool Lets(const TQnFTPListItem& entry) const;
};

// The filter of a LIST (`names`: NLST) or STAT with the modern command set,
// for `path`, the folded path of the client's `argument` ("/" separated).
// When the last component of `path` is a pattern, it becomes the filter's
// pattern and `path` the folder above; a pattern anywhere else is a name like
// any other, so that no listing reaches across folders. A folder whose name
// holds pattern characters is listed by its path with a trailing "/".
TQnListingFilter ListingFilter(std::string& path, std::string_view argument, bool names);

// A listing of one file: its entry in the listing of the folder that holds it.
struct TQnFileListing {
  std::string folder;  // "/" separated, with a trailing "/"
  TQnListingFilter filter;
};

// The listing of `path` as one file, for a LIST, NLST (`names`) or STAT with
// the modern command set whose `path` lists nothing as a folder: so `ls file`
// shows the file's line. NLST names the file as the client's `argument` wrote
// it. None when the last component of `path` is empty (a folder was asked
// for, or the root).
std::optional<TQnFileListing> FileListing(const std::string& path, std::string_view argument,
                                          bool names);

// The entries of a source that a filter lets through, with the filter's
// prefix before their names. Used as the source it wraps.
class TQnFilteredListSource : public TQnFTPListSource {
 public:
  TQnFilteredListSource(std::unique_ptr<TQnFTPListSource> source, TQnListingFilter filter);

  // Whether an entry is let through; reads ahead up to the first one. Raises
  // what the source raises.
  bool HasEntry();
  // Whether the source handed out any entry so far, let through or not.
  bool SourceHadEntry() const { return source_had_entry_; }
  bool Next(TQnFTPListItem& entry) override;

 private:
  std::unique_ptr<TQnFTPListSource> source_;
  TQnListingFilter filter_;
  std::optional<TQnFTPListItem> ahead_;  // read by HasEntry, not yet handed out
  bool source_had_entry_ = false;
};

#endif  // QNT_FTP_FTP_LISTING_FILTER_H_
