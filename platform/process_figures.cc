/*
 * Gathers the figures afresh on each call and keeps nothing between calls: one line of
 * /proc/self/stat gives times, threads and memory, and the descriptor figures are read afterwards,
 * so together they are no exact snapshot.
 */
#include "platform/process_figures.h"

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The seconds since 1970 at which the system booted.
double BootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double seconds = 0;
      stat >> seconds;
      return seconds;
    }
    // Drops the rest of the line, so only a line's first word is compared.
    stat.ignore(1 << 16, '\n');
  }
  return 0;
}

}  // namespace

TProcessFigures ReadProcessFigures() {
  TProcessFigures figures;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat;
  std::getline(stat_file, stat);
  // The command name may hold blanks and parentheses: the fields follow the
  // last ')'.
  const size_t end = stat.rfind(')');
  if (end != std::string::npos && ticks > 0) {
    // Skips the ')' and the blank after it: "7 (a) b) S 1" leaves "S 1".
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    // Field 3 (state) is the first here; utime is 14, stime 15, threads 20,
    // starttime 22, vsize 23, rss 24.
    for (int number = 3; fields >> field && number <= 24; ++number) {
      switch (number) {
        case 14:
        case 15: figures.cpu_seconds += std::stod(field) / ticks; break;
        case 20: figures.threads = std::stoll(field); break;
        // The field counts ticks since boot: at 100 ticks a second, 5000 means 50 seconds after
        // BootTime().
        case 22: figures.start_time_seconds = BootTime() + std::stod(field) / ticks; break;
        case 23: figures.virtual_bytes = std::stoll(field); break;
        case 24: figures.resident_bytes = std::stoll(field) * sysconf(_SC_PAGESIZE); break;
        default: break;
      }
    }
  }
  std::error_code error;
  // With the error code a failure does not throw; the loop ends with the count so far.
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), last; !error && it != last;
       it.increment(error)) {
    ++figures.open_descriptors;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    figures.max_descriptors = static_cast<int64_t>(limit.rlim_cur);
  }
  return figures;
}
