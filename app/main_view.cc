#include "app/main_view.h"

#include "platform/string_list.h"

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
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
