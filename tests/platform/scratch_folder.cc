/*
 * Makes a uniquely named temporary folder, removes it again, and writes and reads whole files as
 * raw bytes.
 */
#include "tests/platform/scratch_folder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

TScratchFolder::TScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qn-platform-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TScratchFolder::~TScratchFolder() {
  // With an error_code a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteBytes(const std::string& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
