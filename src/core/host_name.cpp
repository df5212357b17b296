/*
 * Checks and lower-cases a name in one pass over a copy, by ASCII ranges, so the locale plays no
 * part.
 */
#include "core/host_name.h"

namespace fm {

std::string hostName(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostName) return {};
  std::string name(text);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return {};
    }
  }
  return name;
}

}  // namespace fm
