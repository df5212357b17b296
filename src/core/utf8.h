// Reading and writing UTF-8 one character at a time, with malformed input
// turned into U+FFFD rather than refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Reads the character at pos and moves pos past it. A malformed sequence
// (overlong form, surrogate, beyond U+10FFFF, cut short) gives U+FFFD and
// moves past its longest valid-looking start only, so one bad byte never
// swallows the good character after it. pos must be below text.size().
char32_t nextUtf8(std::string_view text, size_t& pos);

// Appends c as UTF-8; surrogates and values beyond U+10FFFF become U+FFFD.
void appendUtf8(std::string& out, char32_t c);

}  // namespace fm
