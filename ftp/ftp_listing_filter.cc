#include "ftp/ftp_listing_filter.h"

#include <fnmatch.h>

#include <utility>

bool HoldsNamePattern(std::string_view component) {
  if (component.find_first_of("*?") != std::string_view::npos) return true;
  const size_t open = component.find('[');
  return open != std::string_view::npos && component.find(']', open + 1) != std::string_view::npos;
}

bool MatchesNamePattern(const std::string& pattern, const std::string& name) {
  return name == pattern || ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

bool TQnListingFilter::Lets(const std::string& name) const {
  if (without_dots && (name == "." || name == "..")) return false;
  return pattern.empty() || MatchesNamePattern(pattern, name);
}

TQnListingFilter ListingFilter(std::string& path, std::string_view argument, bool names) {
  TQnListingFilter filter;
  filter.without_dots = names;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return filter;
  const std::string last = path.substr(slash + 1);
  if (!HoldsNamePattern(last)) return filter;
  filter.pattern = last;
  path.erase(slash + 1);
  if (names) {
    // The names the client can fetch: below the folder it wrote when it wrote
    // the pattern last, else below the folder the pattern lies in.
    const size_t written = argument.rfind('/');
    const std::string_view written_last =
        written == std::string_view::npos ? argument : argument.substr(written + 1);
    if (written_last == last) {
      filter.name_prefix =
          written == std::string_view::npos ? "" : std::string(argument.substr(0, written + 1));
    } else {
      filter.name_prefix = path;
    }
  }
  return filter;
}

TQnFilteredListSource::TQnFilteredListSource(std::unique_ptr<TQnFTPListSource> source,
                                             TQnListingFilter filter)
    : source_(std::move(source)), filter_(std::move(filter)) {}

bool TQnFilteredListSource::HasEntry() {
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
    if (filter_.Lets(entry.EntryName)) break;
    entry = TQnFTPListItem();  // the source fills a fresh entry each time
  }
  entry.EntryName.insert(0, filter_.name_prefix);
  return true;
}
