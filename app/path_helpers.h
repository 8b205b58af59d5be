#ifndef QNT_APP_PATH_HELPERS_H_
#define QNT_APP_PATH_HELPERS_H_

#include <optional>
#include <string>
#include <string_view>

// The path and text helpers of the application. Pure functions; any thread.

// The delimiters between the words of an accounts line: TAB, LF, CR and blank.
inline constexpr std::string_view kAccountDelimiters = "\t\n\r ";

// The `index`-th word (from 1) of `text`, words being separated by runs of the
// characters in `delimiters`; leading delimiters are skipped. With `to_end` the
// result runs from that word's start to the end of the text. Empty when the text
// has fewer words.
std::string NthWord(std::string_view text, int index, bool to_end, std::string_view delimiters);

// `path` with "." and ".." folded ("." and empty components dropped, ".." removes
// the component before it, and never climbs above the top), always starting with
// "/" and without a trailing "/" ("/" for the top itself).
std::string FoldPath(std::string_view path);

// The root folder as the server keeps it: absolute, folded, with one trailing "/"
// ("/tmp/"). A relative `root` is taken under `working_dir`.
std::string NormalizeRoot(std::string_view root, std::string_view working_dir);

// The local path of an FTP path: `root` without its trailing "/" followed by
// `ftp_path`, with runs of "/" written as one. The text is shown in log lines
// and messages as it stands; it is not folded.
std::string LocalPath(std::string_view root, std::string_view ftp_path);

// The FTP path of `name` below the FTP folder `folder`, as DELE, RNFR and RNTO
// take a name, even one that starts with "/": ("/sub", "b.txt") and
// ("/", "/b.txt") give "/sub/b.txt" and "/b.txt". Runs of "/" are written as
// one; "." and ".." stay as the client wrote them.
std::string PathBelow(std::string_view folder, std::string_view name);

// Whether `name` holds a CR or LF: every listing line after such a name would
// be taken apart by clients, so no such name is made or listed.
bool HoldsLineBreak(std::string_view name);

// Where a local path lies beneath `root`, relative to it ("" for the root
// itself), once "." and ".." are folded; nullopt when it leaves the root, in which
// case it names nothing.
std::optional<std::string> BeneathRoot(std::string_view root, std::string_view local_path);

// The FTP folder one level up from the folder `relative` beneath the root, with a
// trailing "/" ("a/b" gives "/a/", "a" gives "/"); nullopt for the root itself,
// which has no parent.
std::optional<std::string> ParentFolder(std::string_view relative);

#endif  // QNT_APP_PATH_HELPERS_H_
