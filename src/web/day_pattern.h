// The name pattern of stored days: four ASCII digits, "-", two, "-", two.
#pragma once

#include <string_view>

namespace fm {

inline bool isDayText(std::string_view s) {
  if (s.size() != 10) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// A day text followed by ".json" and nothing else.
inline bool isDayFileName(std::string_view name) {
  return name.size() == 15 && name.substr(10) == ".json" && isDayText(name.substr(0, 10));
}

}  // namespace fm
