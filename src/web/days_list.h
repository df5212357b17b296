// The days the dashboard can show: the stored day files plus today.
#pragma once

#include <string>
#include <vector>

namespace fm {

// Day files in the folder in byte order of their names, without ".json",
// then today unless it is among them. A folder that cannot be listed counts
// as empty, so the list is never empty.
std::vector<std::string> listDays(const std::string& dataFolder, const std::string& today);

// Compact JSON array of strings.
std::string daysJson(const std::vector<std::string>& days);

}  // namespace fm
