#ifndef QNT_PLATFORM_STRING_LIST_H_
#define QNT_PLATFORM_STRING_LIST_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// An ordered list of 8-bit text lines, each carrying one integer beside its text
// (the split helpers store start positions there). Not thread-safe: one owner
// thread, or read-only sharing once filled.
class TStringList {
 public:
  struct Line {
    std::string text;
    int value = 0;
  };

  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines);
  TStringList(const TStringList& other) : lines_(other.lines_) {}
  TStringList& operator=(const TStringList& other);

  int Count() const { return static_cast<int>(lines_.size()); }
  bool IsEmpty() const { return lines_.empty(); }
  // The line at a 0-based index; EListError "List index out of bounds (%d)" outside.
  const std::string& Get(int index) const;
  const std::string& operator[](int index) const { return Get(index); }
  int ValueAt(int index) const;
  void Put(int index, std::string text);

  // Appends a line and returns its index.
  int Add(std::string text, int value = 0);
  void Insert(int index, std::string text, int value = 0);
  void Delete(int index);
  void Clear();
  // Replaces the lines by copies of the other list's lines.
  void Assign(const TStringList& other) { *this = other; }
  // Index of the first line equal to `text` (letter case of a-z ignored), or -1.
  int IndexOf(std::string_view text) const;

  // Every line followed by CR LF.
  std::string Text() const;
  // Replaces the lines by `text` split at CR LF, CR or LF; a final line break
  // adds no empty line.
  void SetText(std::string_view text);

  // Reads a text file into the list; EFOpenError "Cannot open file "%s". %s"
  // for a missing file, a folder or a file held without sharing, EReadError when
  // reading fails. The list is unchanged when it raises.
  void LoadFromFile(const std::string& file_name);
  // Writes Text() to a new or emptied file; EFCreateError "Cannot create file
  // "%s". %s" or EWriteError.
  void SaveToFile(const std::string& file_name) const;

  // Change bracket: OnChange fires once when the outermost EndUpdate closes a
  // bracket in which the list changed, or at once for a change outside any.
  void BeginUpdate() { ++update_depth_; }
  void EndUpdate();
  std::function<void()> OnChange;

  std::vector<Line>::const_iterator begin() const { return lines_.begin(); }
  std::vector<Line>::const_iterator end() const { return lines_.end(); }

 private:
  void CheckIndex(int index) const;
  void Changed();

  std::vector<Line> lines_;
  int update_depth_ = 0;
  bool changed_in_update_ = false;
};

#endif  // QNT_PLATFORM_STRING_LIST_H_
