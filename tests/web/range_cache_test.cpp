// What the range cache keeps of real day files: within its bounds, the least
// recently used going first, each name held once.
#include "web/range_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/day_file.h"
#include "core/file_io.h"
#include "support/temp_folder.h"

namespace fm::test {
namespace {

namespace fs = std::filesystem;

Process run(std::string key, std::string name, std::string path, uint64_t up, int peers) {
  Process p;
  p.Key = std::move(key);
  p.Name = std::move(name);
  p.Path = std::move(path);
  p.Up = up;
  for (int i = 0; i < peers; ++i) p.Peers["192.0.2." + std::to_string(i)] = {1, 1};
  return p;
}

class RangeCacheTest : public ::testing::Test {
 protected:
  // A day of two programs, the first with up as its upload.
  void store(const std::string& day, uint64_t up, int peers = 1) {
    State s;
    s.Day = day;
    s.Processes = {run("1:1", "a.exe", R"(C:\a.exe)", up, peers),
                   run("2:1", "b.exe", R"(C:\b.exe)", 5, 1)};
    auto json = encodeState(s);
    ASSERT_TRUE(json.ok());
    ASSERT_TRUE(makeFolders(folder.path()).ok());
    const std::string path = joinPath(folder.path(), day + ".json");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << json.value();
    }
    // Rewritten in place under the same time, a day file changes unnoticed.
    fs::last_write_time(path, pinned);
  }
  uint64_t upOf(RangeCache& cache, const std::string& day) {
    auto totals = cache.storedDay(folder.path(), day);
    EXPECT_TRUE(totals->unreadable.empty()) << totals->unreadable;
    return totals->programs.empty() ? 0 : totals->programs[0].bytes.Up;
  }

  TempFolder folder;
  const fs::file_time_type pinned = std::chrono::floor<std::chrono::seconds>(
                                        fs::file_time_type::clock::now()) -
                                    std::chrono::hours(1);
};

TEST_F(RangeCacheTest, TheLeastRecentlyUsedDayGoesBeyondTheBound) {
  // Three days of two programs each: two entries and one for the day.
  RangeCache cache(RangeCache::Limits{9, 100});
  for (const char* day : {"2025-01-01", "2025-01-02", "2025-01-03", "2025-01-04"}) {
    store(day, 1000);
  }
  EXPECT_EQ(upOf(cache, "2025-01-01"), 1000u);
  EXPECT_EQ(upOf(cache, "2025-01-02"), 1000u);
  EXPECT_EQ(upOf(cache, "2025-01-03"), 1000u);
  EXPECT_EQ(cache.daysHeld(), 3u);
  EXPECT_EQ(cache.programEntriesHeld(), 9u);
  EXPECT_EQ(upOf(cache, "2025-01-01"), 1000u);  // used again: now the most recent
  EXPECT_EQ(upOf(cache, "2025-01-04"), 1000u);
  EXPECT_EQ(cache.daysHeld(), 3u);
  EXPECT_EQ(cache.programEntriesHeld(), 9u);

  // What is still held is answered without a read; what went is read anew.
  store("2025-01-01", 2000);
  store("2025-01-02", 2000);
  EXPECT_EQ(upOf(cache, "2025-01-01"), 1000u);
  EXPECT_EQ(upOf(cache, "2025-01-02"), 2000u);
}

TEST_F(RangeCacheTest, AProgramDayOfMoreAddressesThanTheBoundIsNotKept) {
  RangeCache cache(RangeCache::Limits{100, 10});
  store("2025-01-01", 1000, 12);
  store("2025-01-02", 1000, 3);
  const std::string group = R"(path:c:\a.exe)";
  EXPECT_EQ(cache.storedProgramDay(folder.path(), "2025-01-01", group)->peers.size(), 12u);
  EXPECT_EQ(cache.peerEntriesHeld(), 0u);
  EXPECT_EQ(cache.storedProgramDay(folder.path(), "2025-01-02", group)->peers.size(), 3u);
  EXPECT_EQ(cache.peerEntriesHeld(), 4u);
  // The totals of both days came along with the reads.
  EXPECT_EQ(cache.daysHeld(), 2u);
  // A program not seen that day needs no read once the day's totals are held.
  auto absent = cache.storedProgramDay(folder.path(), "2025-01-02", "path:/nowhere");
  EXPECT_TRUE(absent->recorded);
  EXPECT_EQ(absent->label, nullptr);
  EXPECT_EQ(cache.peerEntriesHeld(), 4u);
}

TEST_F(RangeCacheTest, EachNameIsHeldOnceForAllTheDaysThatUseIt) {
  RangeCache cache;
  store("2025-01-01", 1000);
  store("2025-01-02", 3000);
  auto first = cache.storedDay(folder.path(), "2025-01-01");
  auto second = cache.storedDay(folder.path(), "2025-01-02");
  ASSERT_EQ(first->programs.size(), 2u);
  ASSERT_EQ(second->programs.size(), 2u);
  EXPECT_EQ(first->programs[0].label.get(), second->programs[0].label.get());
  EXPECT_EQ(first->programs[0].label->Name, "a.exe");
  EXPECT_EQ(first->programs[0].label->group, R"(path:c:\a.exe)");
}

TEST_F(RangeCacheTest, LiveFiguresAreGroupedButNotKept) {
  RangeCache cache;
  State today;
  today.Day = "2025-01-04";
  today.Seconds = 30;
  today.Processes = {run("1:1", "a.exe", R"(C:\a.exe)", 10, 2),
                     run("3:1", "A.EXE", R"(c:\A.EXE)", 20, 2)};
  DayTotals totals = cache.totalsOf(today);
  ASSERT_EQ(totals.programs.size(), 1u);
  EXPECT_EQ(totals.programs[0].bytes.Up, 30u);
  EXPECT_EQ(totals.programs[0].label->Name, "A.EXE");
  EXPECT_TRUE(totals.recorded);
  ProgramDay program = cache.programDayOf(today, R"(path:c:\a.exe)");
  EXPECT_EQ(program.bytes.Up, 30u);
  EXPECT_EQ(program.peers.size(), 2u);
  EXPECT_EQ(cache.daysHeld(), 0u);
  EXPECT_EQ(cache.peerEntriesHeld(), 0u);
}

// The service answers two range requests at once, each reading what the
// other may be keeping or evicting.
TEST_F(RangeCacheTest, ConcurrentLooksAgreeWithinATightBound) {
  RangeCache cache(RangeCache::Limits{12, 8});
  std::vector<std::string> days;
  for (int d = 1; d <= 9; ++d) {
    days.push_back("2025-01-0" + std::to_string(d));
    store(days.back(), 1000 + d, 3);
  }
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t d = 0; d < days.size(); ++d) {
          const std::string& day = days[(d + size_t(t)) % days.size()];
          const uint64_t up = 1000 + uint64_t(day.back() - '0');
          auto totals = cache.storedDay(folder.path(), day);
          if (totals->programs.empty() || totals->programs[0].bytes.Up != up) ++wrong[t];
          auto program = cache.storedProgramDay(folder.path(), day, R"(path:c:\a.exe)");
          if (program->bytes.Up != up || program->peers.size() != 3) ++wrong[t];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_LE(cache.programEntriesHeld(), 12u);
  EXPECT_LE(cache.peerEntriesHeld(), 8u);
}

TEST_F(RangeCacheTest, NoFileIsADayWithoutFigures) {
  RangeCache cache;
  auto totals = cache.storedDay(folder.at("absent"), "2025-01-01");
  EXPECT_FALSE(totals->recorded);
  EXPECT_TRUE(totals->unreadable.empty());
  EXPECT_TRUE(totals->programs.empty());
  EXPECT_EQ(cache.daysHeld(), 0u);
}

}  // namespace
}  // namespace fm::test
