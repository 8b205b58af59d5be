#ifndef QNT_PLATFORM_CODE_PAGE_TEXT_H_
#define QNT_PLATFORM_CODE_PAGE_TEXT_H_

#include <string_view>

// Text compared as characters of this system's code page, UTF-8, rather than
// as bytes.

// Equal without regard to letter case, for every letter the system's locale
// knows the case of, not only A-Z: "JÖRG" equals "jörg", "ΣΟΦΙΑ" equals
// "σοφια". A byte that begins no valid UTF-8 sequence stands for itself (A-Z
// and a-z still fold). Any thread.
bool SameTextInCodePage(std::string_view a, std::string_view b);

#endif  // QNT_PLATFORM_CODE_PAGE_TEXT_H_
