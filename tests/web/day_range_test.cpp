// Calendar days and the "from"/"to" query of the range routes.
#include "web/day_range.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

TEST(DayRange, OnlyRealCalendarDatesHaveANumber) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"1970-01-01", 0},         {"1970-01-02", 1},          {"1969-12-31", -1},
      {"2024-02-29", 19782},     {"2023-02-28", 19416},      {"2000-02-29", 11016},
      {"2025-12-31", 20453},     {"2023-02-29", std::nullopt}, {"1900-02-29", std::nullopt},
      {"2024-13-01", std::nullopt}, {"2024-00-10", std::nullopt}, {"2024-04-31", std::nullopt},
      {"2024-04-00", std::nullopt}, {"2024-1-01", std::nullopt},  {"2024-01-01x", std::nullopt},
      {"", std::nullopt},        {"2024/01/01", std::nullopt}, {"２０２４-01-01", std::nullopt},
  };
  // The number counts days from 1970-01-01, with earlier days negative. For 2024-02-29 it is 54
  // years of 365 days, 13 leap days and 59 days into the year: 19782. A text must have exactly the
  // shape of the valid rows, and its day must exist: 2000 has a 29 February, 1900 has none.
  for (const auto& [text, number] : cases) EXPECT_EQ(calendarDay(text), number) << text;
}

TEST(DayRange, DayNumbersTurnBackIntoTheirTexts) {
  for (const char* text : {"1970-01-01", "1969-12-31", "2024-02-29", "2025-01-04", "9999-12-31",
                           "0001-01-01"}) {
    auto number = calendarDay(text);
    ASSERT_TRUE(number.has_value()) << text;
    // The way back must restore the leading zeros too, as in 0001-01-01, and work for days before
    // 1970.
    EXPECT_EQ(dayTextOf(*number), text);
  }
}

TEST(DayRange, TheQueryNamesARangeOfAtMostALeapYear) {
  struct Case {
    const char* query;
    int status;
    const char* refusal;
    const char* first;
    // Both ends count, so a single day has length 1. The limit is 366 days whatever the year:
    // 2025-01-01 to 2026-01-01 makes 365 + 1 and passes, while the same dates a year earlier span
    // a leap year, make 367 and are refused.
    int64_t length;
  } cases[] = {
      {"from=2025-01-01&to=2025-01-31", 200, "", "2025-01-01", 31},
      {"to=2025-01-04&from=2025-01-04", 200, "", "2025-01-04", 1},
      {"from=2024-01-01&to=2024-12-31", 200, "", "2024-01-01", 366},
      {"from=2024-03-01&to=2025-02-28", 200, "", "2024-03-01", 365},
      {"from=2025-01-01&to=2026-01-01", 200, "", "2025-01-01", 366},
      {"from=2025-01-01&to=2026-01-02", 400, "Range too long", "", 0},
      {"from=2024-01-01&to=2025-01-01", 400, "Range too long", "", 0},
      {"from=2025-01-02&to=2025-01-01", 400, "Invalid range", "", 0},
      {"from=2025-01-01", 400, "Invalid date", "", 0},
      {"to=2025-01-01", 400, "Invalid date", "", 0},
      {"", 400, "Invalid date", "", 0},
      {"from=&to=2025-01-01", 400, "Invalid date", "", 0},
      {"from=2025-02-29&to=2025-03-01", 400, "Invalid date", "", 0},
      {"from=2025-1-1&to=2025-01-02", 400, "Invalid date", "", 0},
      {"from=2025-01-01%0A&to=2025-01-02", 400, "Invalid date", "", 0},
      // Escapes are decoded first; the first value of a key counts.
      {"from=2025%2D01%2D01&to=2025-01-02", 200, "", "2025-01-01", 2},
      {"from=2025-01-01&to=2025-01-02&to=2024-01-01", 200, "", "2025-01-01", 2},
  };
  for (const Case& c : cases) {
    // Decoding comes before the date check, so %2D works as a hyphen, while %0A becomes a line
    // feed that spoils the date.
    RangeQuery q = parseRangeQuery(c.query);
    EXPECT_EQ(q.status, c.status) << c.query;
    EXPECT_EQ(q.refusal, c.refusal) << c.query;
    // A refused query is judged by its status and refusal alone; the first and length in those
    // rows are not compared.
    if (c.status == 200) {
      EXPECT_EQ(dayTextOf(q.range.first), c.first) << c.query;
      EXPECT_EQ(q.range.length(), c.length) << c.query;
    }
  }
}

}  // namespace
}  // namespace fm
