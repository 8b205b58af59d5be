/*
 * Supplies the parts of the window side that need no window: warnings on standard error, and the
 * wording and line breaks of error boxes and log text.
 */
#include "app/main_view.h"

#include <cstdio>
#include <mutex>

#include "platform/string_list.h"

void TMainView::ShowWarning(const std::string& text) {
  static std::mutex stderr_mutex;  // one whole line per write, whatever the thread
  const std::string line = text + "\n";
  std::lock_guard<std::mutex> lock(stderr_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
  // Without the cast, bytes from 128 up would be negative where char is signed. "Parameter!" stays
  // as it is, since "!" (33) sorts before "." (46).
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  return text;
}

std::string LogInsertion(std::string_view text, std::string_view line,
                         std::string_view line_break) {
  std::string insertion;
  if (!text.empty() && text.back() != '\n' && text.back() != '\r') insertion += line_break;
  insertion += line;
  insertion += line_break;
  return insertion;
}

void SaveLogText(const std::string& file_name, std::string_view text) {
  TStringList lines;
  lines.SetText(text);
  lines.SaveToFile(file_name);
}
