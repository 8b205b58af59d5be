/*
 * Polls a condition every two milliseconds against a deadline on a clock that is not moved by
 * changes of the system time.
 */
#include "tests/server/event_log.h"

#include <thread>

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The condition is tried before the clock, so it is looked at once even with a timeout of
    // zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
