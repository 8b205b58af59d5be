// Folds hostile FTP paths against a current directory and maps them onto the
// root the way the application does, checking that nothing climbs out of it.
//
// Input: one delimiter character, the base (current directory) up to the first
// LF, then the path argument as the client sent it.

#include <optional>
#include <string>
#include <string_view>

#include "app/path_helpers.h"
#include "fuzz/fuzz_check.h"
#include "stack/text_helpers.h"

namespace {

constexpr std::string_view kRoot = "/srv/ftp/";

bool HasComponent(std::string_view path, std::string_view component) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == component) return true;
    start = end + 1;
  }
  return false;
}

// What ResolvePath promises for any base, path and one-character delimiter.
void CheckFolding(std::string_view base, std::string_view path, char delimiter) {
  const std::string d(1, delimiter);
  const std::string folded = ResolvePath(base, path, d);
  const std::string twice = d + d;
  QN_FUZZ_CHECK(folded.find(twice) == std::string::npos,
                "runs of delimiters survive: '%s'", folded.c_str());
  QN_FUZZ_CHECK(folded.size() <= base.size() + path.size() + 1, "result grew: '%s'",
                folded.c_str());

  const bool keep_trailing = path.empty() || path.back() == delimiter;
  if (!folded.empty() && folded != d) {
    QN_FUZZ_CHECK(keep_trailing == (folded.back() == delimiter),
                  "trailing delimiter wrong: path '%.*s' gave '%s'",
                  static_cast<int>(path.size()), path.data(), folded.c_str());
  }
  if (!path.empty() && path.front() == delimiter) {
    const std::string without_base = ResolvePath("", path, d);
    QN_FUZZ_CHECK(folded == without_base, "an absolute path used the base: '%s' vs '%s'",
                  folded.c_str(), without_base.c_str());
  }
}

// A path that the application accepts lies beneath the root, and one that folds
// to a place beneath the root is accepted.
void CheckContainment(const std::string& local_path) {
  const std::optional<std::string> relative = BeneathRoot(kRoot, local_path);
  const std::string root_folded = FoldPath(kRoot);
  const std::string folded = FoldPath(local_path);
  const bool inside = folded == root_folded || folded.rfind(root_folded + "/", 0) == 0;
  QN_FUZZ_CHECK(relative.has_value() == inside, "'%s' (folded '%s') judged %s",
                local_path.c_str(), folded.c_str(), relative ? "inside" : "outside");
  if (!relative) return;
  const std::string& rel = *relative;
  QN_FUZZ_CHECK(rel.empty() || (rel.front() != '/' && rel.back() != '/'),
                "relative path '%s' is not relative", rel.c_str());
  QN_FUZZ_CHECK(rel.find("//") == std::string::npos, "empty component in '%s'", rel.c_str());
  QN_FUZZ_CHECK(rel.empty() || (!HasComponent(rel, "..") && !HasComponent(rel, ".")),
                "unfolded component in '%s'", rel.c_str());
  const std::string rejoined = FoldPath(std::string(kRoot) + rel);
  QN_FUZZ_CHECK(rejoined == folded, "'%s' beneath the root is not '%s'", rel.c_str(),
                folded.c_str());

  // CDUP: the parent of a folder beneath the root is beneath it too, one level up.
  const std::optional<std::string> parent = ParentFolder(rel);
  QN_FUZZ_CHECK(parent.has_value() == !rel.empty(), "parent of '%s'", rel.c_str());
  if (!parent) return;
  const std::optional<std::string> up = BeneathRoot(kRoot, LocalPath(kRoot, *parent));
  QN_FUZZ_CHECK(up.has_value(), "the parent '%s' of '%s' left the root", parent->c_str(),
                rel.c_str());
  QN_FUZZ_CHECK(up->empty() ? rel.find('/') == std::string::npos
                            : rel.rfind(*up + "/", 0) == 0 &&
                                  rel.find('/', up->size() + 1) == std::string::npos,
                "'%s' is not one level above '%s'", up->c_str(), rel.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = FuzzText(data, size);
  if (input.empty()) return 0;
  const char delimiter = input.front();
  input.remove_prefix(1);
  const std::string_view base = CutAt(input, '\n');
  const std::string_view path = input;

  CheckFolding(base, path, delimiter);

  // As the FTP commands hand paths on: resolved against the current directory
  // (RETR, STOR, LIST, CWD, MKD, RMD, SIZE), or raw beneath it (DELE, RNFR, RNTO).
  const std::string resolved = ResolvePath(base, path, "/");
  CheckContainment(LocalPath(kRoot, resolved));
  CheckContainment(LocalPath(kRoot, std::string(base) + "/" + std::string(path)));
  return 0;
}
