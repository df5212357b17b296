// Ranges of calendar days as the range routes take them: "from" and "to",
// both included, at most a leap year long.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fm {

inline constexpr int64_t kMaxRangeDays = 366;

// Days since 1970-01-01 of a day text that names a real calendar date
// (2024-02-29 but not 2023-02-29 or 2024-13-01); nullopt for anything else.
std::optional<int64_t> calendarDay(std::string_view text);
// The day text of a day number.
std::string dayTextOf(int64_t day);

struct DayRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t length() const { return last - first + 1; }
};

struct RangeQuery {
  int status = 200;     // 200, or 400 with the refusal
  std::string refusal;  // "Invalid date", "Invalid range" or "Range too long"
  DayRange range;
};

// Reads "from" and "to" of a raw query: both must be calendar dates, from
// not after to, and the range at most kMaxRangeDays long.
RangeQuery parseRangeQuery(std::string_view rawQuery);

}  // namespace fm
