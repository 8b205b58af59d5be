#include "platform/code_page_text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace {

// The case mappings of the code page, made once and kept for the process.
// When the system has no such locale, only A-Z and a-z fold.
locale_t CodePageLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// Bytes outside any valid sequence, kept apart from every character.
constexpr uint32_t kRawByte = 0x110000;

// The character at `text[i]`, advancing `i` past it.
uint32_t NextCharacter(std::string_view text, size_t& i) {
  const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  int length = 0;
  uint32_t value = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  }
  bool valid = length > 0 && i + length <= text.size();
  for (int k = 1; valid && k < length; ++k) {
    const unsigned char next = byte(i + k);
    valid = (next & 0xC0) == 0x80;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past the last character are no
  // characters either.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (valid && (value < kSmallest[length] || (value >= 0xD800 && value <= 0xDFFF) ||
                value > 0x10FFFF)) {
    valid = false;
  }
  if (!valid) {
    ++i;
    return kRawByte + lead;
  }
  i += length;
  return value;
}

uint32_t Folded(uint32_t character) {
  if (character >= kRawByte) {
    return character;
  }
  const locale_t locale = CodePageLocale();
  if (locale == locale_t{}) {
    return character >= 'A' && character <= 'Z' ? character - 'A' + 'a' : character;
  }
  // Through the upper case first, so that letters with two lower-case forms
  // (final sigma, long s) meet.
  const auto wide = static_cast<wint_t>(character);
  return static_cast<uint32_t>(towlower_l(towupper_l(wide, locale), locale));
}

}  // namespace

bool SameTextInCodePage(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (Folded(NextCharacter(a, i)) != Folded(NextCharacter(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}
