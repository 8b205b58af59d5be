/*
 * Splits a resolved listing path into a folder and a rule for its entries, then applies that rule
 * while the entries are read. ListingFilter runs first and cuts a name pattern off the caller's
 * path; FileListing then works on what is left. TQnFilteredListSource wraps another source, drops
 * what the filter refuses and puts the prefix before the names it passes on.
 */
#include "ftp/ftp_listing_filter.h"

#include <fnmatch.h>

#include <utility>

bool HoldsNamePattern(std::string_view component) {
  if (component.find_first_of("*?") != std::string_view::npos) return true;
  const size_t open = component.find('[');
  return open != std::string_view::npos && component.find(']', open + 1) != std::string_view::npos;
}

// Equality comes first so that a file named "a[1].txt" matches itself, which fnmatch would read as
// "a1.txt". With FNM_PERIOD, "*" leaves out ".profile".
bool MatchesNamePattern(const std::string& pattern, const std::string& name) {
  return name == pattern || ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

bool TQnListingFilter::Lets(const TQnFTPListItem& entry) const {
  const std::string& name = entry.EntryName;
  if (without_dots && (name == "." || name == "..")) return false;
  if (!only_file.empty()) return name == only_file && entry.EntryKind != ekDirectory;
  return pattern.empty() || MatchesNamePattern(pattern, name);
}

namespace {

// What NLST puts before the names of entries of `folder` listed for the last
// component `last` of the client's `argument`: the names the client can
// fetch, below the folder it wrote when it wrote `last` last, else below
// `folder`.
std::string NamePrefix(std::string_view argument, const std::string& last,
                       const std::string& folder) {
  const size_t written = argument.rfind('/');
  const std::string_view written_last =
      written == std::string_view::npos ? argument : argument.substr(written + 1);
  if (written_last != last) return folder;
  return written == std::string_view::npos ? "" : std::string(argument.substr(0, written + 1));
}

}  // namespace

TQnListingFilter ListingFilter(std::string& path, std::string_view argument, bool names) {
  TQnListingFilter filter;
  filter.without_dots = names;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return filter;
  const std::string last = path.substr(slash + 1);
  if (!HoldsNamePattern(last)) return filter;
  filter.pattern = last;
  path.erase(slash + 1);
  if (names) filter.name_prefix = NamePrefix(argument, last, path);
  return filter;
}

std::optional<TQnFileListing> FileListing(const std::string& path, std::string_view argument,
                                          bool names) {
  const size_t slash = path.rfind('/');
  // A path that ListingFilter has cut back ends in a slash, so a pattern is not tried again as a
  // file.
  if (slash == std::string::npos || slash + 1 == path.size()) return std::nullopt;
  TQnFileListing listing;
  listing.folder = path.substr(0, slash + 1);
  listing.filter.only_file = path.substr(slash + 1);
  if (names) {
    listing.filter.name_prefix = NamePrefix(argument, listing.filter.only_file, listing.folder);
  }
  return listing;
}

TQnFilteredListSource::TQnFilteredListSource(std::unique_ptr<TQnFTPListSource> source,
                                             TQnListingFilter filter)
    : source_(std::move(source)), filter_(std::move(filter)) {}

bool TQnFilteredListSource::HasEntry() {
  // The entry held here already carries its prefix; Next hands it out as it is, so asking
  // repeatedly loses nothing.
  if (ahead_) return true;
  TQnFTPListItem entry;
  if (!Next(entry)) return false;
  ahead_ = std::move(entry);
  return true;
}

bool TQnFilteredListSource::Next(TQnFTPListItem& entry) {
  if (ahead_) {
    entry = std::move(*ahead_);
    ahead_.reset();
    return true;
  }
  if (!source_) return false;
  for (;;) {
    if (!source_->Next(entry)) return false;
    // Set before the filter decides, so a folder whose entries are all refused still differs from
    // a source that gave none.
    source_had_entry_ = true;
    if (filter_.Lets(entry)) break;
    entry = TQnFTPListItem();  // the source fills a fresh entry each time
  }
  entry.EntryName.insert(0, filter_.name_prefix);
  return true;
}
