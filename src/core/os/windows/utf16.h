// Conversions between the program's UTF-8 texts and Windows' UTF-16.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

// Malformed UTF-8 becomes U+FFFD.
std::wstring toUtf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string fromUtf16(const wchar_t* text, size_t length);
inline std::string fromUtf16(const std::wstring& text) {
  return fromUtf16(text.data(), text.size());
}

}  // namespace fm
