#ifndef QNT_PLATFORM_PROCESS_FIGURES_H_
#define QNT_PLATFORM_PROCESS_FIGURES_H_

#include <cstdint>

// The running process's own figures, as the metrics show them. A figure the
// system does not give stays 0.
struct TProcessFigures {
  double cpu_seconds = 0;        // user and system time
  int64_t resident_bytes = 0;
  int64_t virtual_bytes = 0;
  int64_t open_descriptors = 0;
  int64_t max_descriptors = 0;   // the soft limit
  double start_time_seconds = 0;  // since 1970-01-01 UTC
  int64_t threads = 0;
};

// Reads them now (from /proc on Linux). Any thread.
TProcessFigures ReadProcessFigures();

#endif  // QNT_PLATFORM_PROCESS_FIGURES_H_
