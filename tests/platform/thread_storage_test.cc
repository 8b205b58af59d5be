#include <link.h>

#include <gtest/gtest.h>

#include "platform/hidden_name.h"

namespace {

// The static thread storage of the program itself (not of its libraries).
// Every thread carries a copy at the top of its stack, written when the thread
// starts, so with one thread per session each idle session pays for all of it.
size_t ProgramThreadStorage() {
  size_t size = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_TLS) {
            *static_cast<size_t*>(data) += info->dlpi_phdr[i].p_memsz;
          }
        }
        return 1;
      },
      &size);
  return size;
}

TEST(ThreadStorageTest, ThreadsCarryNoStateOfTheUploadNames) {
  // Makes the names a part of this program, as they are of the server.
  const std::string first = NewHiddenName();
  EXPECT_TRUE(IsHiddenName(first)) << first;
  EXPECT_NE(NewHiddenName(), first);
  // A random engine per thread took 2.5 KiB here.
  EXPECT_LT(ProgramThreadStorage(), 512u);
}

}  // namespace
