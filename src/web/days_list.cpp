/*
 * Derives the days from file names alone, without decoding any content, and writes such a list as
 * JSON.
 */
#include "web/days_list.h"

#include <algorithm>

#include "core/day_file.h"
#include "core/file_io.h"
#include "web/day_pattern.h"

namespace fm {

std::vector<std::string> listDays(const std::string& dataFolder, const std::string& today) {
  std::vector<std::string> days;
  // A missing or unreadable folder simply holds no stored days yet.
  auto names = listFolder(dataFolder);
  if (names.ok()) {
    for (const std::string& name : names.value()) {
      // The first ten characters are the day: "2024-02-29.json" gives "2024-02-29".
      if (isDayFileName(name)) days.push_back(name.substr(0, 10));
    }
  }
  // Today may already have a stored file, and must not appear twice.
  if (std::find(days.begin(), days.end(), today) == days.end()) days.push_back(today);
  return days;
}

std::string daysJson(const std::vector<std::string>& days) {
  std::string out = "[";
  for (size_t i = 0; i < days.size(); ++i) {
    // No comma before the first element, so an empty list gives "[]".
    if (i > 0) out += ',';
    appendJsonString(out, days[i]);
  }
  out += ']';
  return out;
}

}  // namespace fm
