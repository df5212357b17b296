// The month's stored days for the quota: real day files in a real folder.
#include "web/month_usage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/day_file.h"
#include "support/temp_folder.h"

namespace fm::test {
namespace {

std::string dayJson(const std::string& day, uint64_t up, uint64_t down) {
  State s;
  s.Day = day;
  s.Total = Bytes{up, down};
  Process p;
  p.Key = "k";
  p.Name = "a.exe";
  p.Path = "C:\\a.exe";
  p.Up = up;
  p.Down = down;
  s.Processes.push_back(p);
  return encodeState(s).value();
}

struct Month {
  TempFolder folder;
  RangeCache cache;
  void store(const std::string& day, uint64_t up, uint64_t down) {
    folder.write(day + ".json", dayJson(day, up, down));
  }
  Bytes before(const std::string& today) { return monthBeforeToday(cache, folder.path(), today); }
};

TEST(MonthUsage, CountsTheMonthsStoredDaysBeforeToday) {
  Month m;
  m.store("2026-11-30", 1000, 1000);  // last month
  m.store("2026-12-01", 1, 2);
  m.store("2026-12-15", 10, 20);
  m.store("2026-12-21", 5000, 5000);             // today: the live figures count, not its file
  m.store("2027-01-01", 9000, 9000);             // a later month
  m.folder.write("2026-12-10.json", "{broken");  // counts as nothing
  EXPECT_EQ(m.before("2026-12-21"), (Bytes{11, 22}));
  // On the first of a month nothing comes before today.
  EXPECT_EQ(m.before("2026-12-01"), Bytes{});
  EXPECT_EQ(m.before("2027-01-01"), Bytes{});
  // The last day of a long month.
  EXPECT_EQ(m.before("2026-12-31"), (Bytes{5011, 5022}));
  EXPECT_EQ(m.before("not a day"), Bytes{});
}

TEST(MonthUsage, ReadsEachFileOnceUntilItChanges) {
  Month m;
  m.store("2026-12-02", 1, 1);
  // A time of whole seconds, which every system can set exactly (mingw's
  // library sets whole seconds only).
  const std::filesystem::path file = m.folder.at("2026-12-02.json");
  const auto written =
      std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(file)) -
      std::chrono::seconds(10);
  std::filesystem::last_write_time(file, written);
  EXPECT_EQ(m.before("2026-12-03"), (Bytes{1, 1}));
  // Other figures of the same length written in place, with the old time
  // put back: the stamp is the same, so the figures held are answered.
  m.store("2026-12-02", 2, 2);
  std::filesystem::last_write_time(file, written);
  EXPECT_EQ(m.before("2026-12-03"), (Bytes{1, 1}));
  // A real change of the file is seen.
  m.store("2026-12-02", 100, 1);
  EXPECT_EQ(m.before("2026-12-03"), (Bytes{100, 1}));
}

}  // namespace
}  // namespace fm::test
