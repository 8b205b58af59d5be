/*
 * Splits, folds and compares paths purely as text; the file system is never asked, so symbolic
 * links play no part. FoldComponents is the base: FoldPath and BeneathRoot split through it, and
 * Join puts the pieces back together. LocalPath and PathBelow only squeeze slashes.
 */
#include "app/path_helpers.h"

#include <vector>

namespace {

// The components of `path` with "." and ".." folded; ".." at the top is dropped.
std::vector<std::string_view> FoldComponents(std::string_view path) {
  // These views point into the caller's text and are valid only as long as it lives.
  std::vector<std::string_view> components;
  size_t start = 0;
  // With <=, an empty last component is still visited, after which start passes the size and the
  // loop ends. "/a/../b" folds to the one component "b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  return components;
}

std::string Join(const std::vector<std::string_view>& components, size_t first) {
  std::string joined;
  for (size_t i = first; i < components.size(); ++i) {
    if (!joined.empty()) joined += '/';
    joined += components[i];
  }
  return joined;
}

}  // namespace

// Positions count from 1. In "ann  x y", word 2 starts at 6 and the blank at 7 sets end to 6,
// giving "x"; with to_end the result is "x y".
std::string NthWord(std::string_view text, int index, bool to_end, std::string_view delimiters) {
  const int length = static_cast<int>(text.size());
  int word_count = 0;
  bool in_word = false;
  int start = 1;
  int end = length;
  for (int p = 1; p <= length && word_count <= index; ++p) {
    if (delimiters.find(text[p - 1]) != std::string_view::npos) {
      if (word_count == index && in_word) end = p - 1;
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++word_count;
      if (word_count == index) start = p;
    }
  }
  if (to_end) end = length;
  if (word_count < index || end < start) return std::string();
  return std::string(text.substr(start - 1, end - start + 1));
}

std::string FoldPath(std::string_view path) { return "/" + Join(FoldComponents(path), 0); }

std::string NormalizeRoot(std::string_view root, std::string_view working_dir) {
  std::string absolute(root);
  if (absolute.empty() || absolute.front() != '/') {
    absolute = std::string(working_dir) + "/" + absolute;
  }
  std::string folded = FoldPath(absolute);
  // The top folds to "/" and must not become "//".
  if (folded.back() != '/') folded += '/';
  return folded;
}

std::string LocalPath(std::string_view root, std::string_view ftp_path) {
  // A root of "/" becomes empty here, so "/" with "/a" gives "/a".
  if (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::string path(root);
  for (const char c : ftp_path) {
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path += c;
  }
  return path;
}

std::string PathBelow(std::string_view folder, std::string_view name) {
  return LocalPath("", std::string(folder) + "/" + std::string(name));
}

bool HoldsLineBreak(std::string_view name) {
  return name.find_first_of("\r\n") != std::string_view::npos;
}

// Whole components are compared, not characters: "/srv/ftpx" is not beneath "/srv/ftp", while
// "/srv/ftp/a/../b" gives "b".
std::optional<std::string> BeneathRoot(std::string_view root, std::string_view local_path) {
  const std::vector<std::string_view> root_components = FoldComponents(root);
  const std::vector<std::string_view> components = FoldComponents(local_path);
  if (components.size() < root_components.size()) return std::nullopt;
  for (size_t i = 0; i < root_components.size(); ++i) {
    if (components[i] != root_components[i]) return std::nullopt;
  }
  return Join(components, root_components.size());
}

// Expects the form BeneathRoot returns, without a trailing slash; "a/" would give "/a/".
std::optional<std::string> ParentFolder(std::string_view relative) {
  if (relative.empty()) return std::nullopt;
  const size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return std::string("/");
  return "/" + std::string(relative.substr(0, slash)) + "/";
}
