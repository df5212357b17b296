/*
 * Converts text one code point at a time, with the UTF-8 side left to the shared helpers and
 * surrogate pairs split or joined here.
 */
#include "core/os/windows/utf16.h"

#include "core/utf8.h"

namespace fm {

std::wstring toUtf16(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = nextUtf8(text, pos);
    if (c < 0x10000) {
      out += wchar_t(c);
    } else {
      // U+1F600 leaves 0xF600 after the subtraction: its upper bits give 0xD83D, its low ten bits
      // 0xDE00.
      out += wchar_t(0xD800 + ((c - 0x10000) >> 10));
      out += wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string fromUtf16(const wchar_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const char32_t unit = char16_t(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
      const char32_t low = char16_t(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // The low half is already used up, so the loop must step past it.
        ++i;
        continue;
      }
    }
    appendUtf8(out, unit);  // a lone surrogate comes out as U+FFFD
  }
  return out;
}

}  // namespace fm
