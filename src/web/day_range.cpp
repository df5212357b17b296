/*
 * Converts between day texts and whole day numbers counted from 1970-01-01, and checks the from
 * and to values of a query. Both must be real calendar days, in order and within the length limit;
 * otherwise the result carries a refusal text and status 400 instead of a range.
 */
#include "web/day_range.h"

#include "core/clock.h"
#include "web/day_pattern.h"
#include "web/url_path.h"

namespace fm {

namespace {

int digits(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<int64_t> calendarDay(std::string_view text) {
  if (!isDayText(text)) return std::nullopt;
  const int year = digits(text.substr(0, 4));
  const int month = digits(text.substr(5, 2));
  const int day = digits(text.substr(8, 2));
  // The month is checked first because daysInMonth uses it as a table index. 2023-02-29 is refused
  // here, 2024-02-29 passes.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  return unixFromCivil(year, month, day, 0, 0, 0) / 86400;
}

std::string dayTextOf(int64_t day) { return dayText(civilFromUnix(day * 86400, 0)); }

RangeQuery parseRangeQuery(std::string_view rawQuery) {
  RangeQuery out;
  auto day = [&](std::string_view key) {
    std::optional<std::string> text = queryValue(rawQuery, key);
    // A missing key and an impossible date both end as no value, hence the same refusal.
    return text ? calendarDay(*text) : std::nullopt;
  };
  const std::optional<int64_t> first = day("from");
  const std::optional<int64_t> last = day("to");
  if (!first.has_value() || !last.has_value()) {
    out.refusal = "Invalid date";
  } else if (first.value() > last.value()) {
    out.refusal = "Invalid range";
  } else if (last.value() - first.value() + 1 > kMaxRangeDays) {
    // Both ends count, so the 1st to the 3rd is three days.
    out.refusal = "Range too long";
  } else {
    out.range = DayRange{first.value(), last.value()};
    return out;
  }
  out.status = 400;
  return out;
}

}  // namespace fm
