#ifndef QNT_FUZZ_FUZZ_CHECK_H_
#define QNT_FUZZ_FUZZ_CHECK_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Ends the run with a report when an invariant does not hold, so that libFuzzer
// keeps the input as a crash. The message is printf-formatted.
#define QN_FUZZ_CHECK(condition, ...)                                 \
  do {                                                                \
    if (!(condition)) {                                               \
      std::fprintf(stderr, "invariant failed: %s\n  ", #condition);   \
      std::fprintf(stderr, __VA_ARGS__);                              \
      std::fputc('\n', stderr);                                       \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

// The fuzzer's bytes as text.
inline std::string_view FuzzText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits `text` at the first `separator`: the part before it is returned and
// `text` keeps the part after it (or becomes empty when there is none).
inline std::string_view CutAt(std::string_view& text, char separator) {
  const size_t at = text.find(separator);
  const std::string_view head = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return head;
}

#endif  // QNT_FUZZ_FUZZ_CHECK_H_
