/*
 * Drives a monitor through saving, restarting and changing the day, with a clock moved by hand and
 * a temporary data folder. Recorded bytes gather in the current day; save writes that day to its
 * file, opening reads today's file back, and rollover writes the old day before it switches. The
 * fixture's clock starts at 2025-01-04 10:00:00, from which the dates and times expected here
 * follow. Time has to be advanced before sample or rollover for them to see a change.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/day_file.h"
#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

// The connections differ only in their local port, so the port number is enough to name one.
Tuple conn(int port) { return tcp(ip("192.0.2.5"), uint16_t(port), ip("198.51.100.1"), 443); }

// Names in the data folder, sorted.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  // A directory is listed in no particular order; sorting makes the comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DayHistory, FirstSaveCreatesTheFolderAndTheFile) {
  MonitorFixture m;
  m.monitor->record(100, true, conn(1));
  ASSERT_TRUE(m.monitor->save().ok());
  // Decodes the file itself instead of asking the monitor, which would answer from memory.
  Result<State> stored = decodeState(m.folder.read(m.dayFile("2025-01-04")));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value().Total, (Bytes{100, 0}));
  EXPECT_EQ(filesIn(m.folder.at("history")), std::vector<std::string>{"2025-01-04.json"});
}

TEST(DayHistory, RestartRestoresTheDayWithoutCountingItAgain) {
  MonitorFixture m;
  m.monitor->flowEstablished(conn(1), owner("9:1", 9, "app.exe"));
  m.monitor->captureStarted();
  m.monitor->record(4000, true, conn(1));
  m.monitor->record(1000, false, conn(1));
  m.clock.advance(2s);
  m.monitor->sample();
  m.monitor->error("old error");
  ASSERT_TRUE(m.monitor->save().ok());

  m.clock.advance(10min);
  m.open();  // a new run the same day
  auto f = m.fields();
  EXPECT_EQ(f.total, (Bytes{4000, 1000}));
  // The restored total is also the base for the next rate. With a base of 0 the first sample would
  // show the whole 4000 bytes as traffic of one second.
  EXPECT_EQ(f.previous, f.total);
  EXPECT_DOUBLE_EQ(f.seconds, 2);
  // The day's figures come back from the file, but rate points, errors, flows and the capture
  // state belong to one run and start empty.
  EXPECT_TRUE(f.history.empty());
  EXPECT_TRUE(f.errors.empty());
  EXPECT_TRUE(f.flows.empty());
  EXPECT_FALSE(f.active);
  EXPECT_EQ(f.status, "正在初始化采集");
  Process p = f.processes.at("9:1");
  EXPECT_EQ(p.Name, "app.exe");
  EXPECT_EQ(p.Path, "C:\\Apps\\app.exe");
  EXPECT_EQ(p.Last, "2025-01-04T10:00:00+08:00");
  EXPECT_EQ(p.UpRate, 0);
  EXPECT_EQ(p.Peers.at("198.51.100.1"), (Bytes{4000, 1000}));
  // 10:00:00 plus the 2 seconds and 10 minutes advanced above: the start of this run, not of the
  // day.
  EXPECT_EQ(m.monitor->snapshot().Started, "2025-01-04T10:10:02+08:00");

  m.monitor->captureStarted();
  m.clock.advance(1s);
  m.monitor->sample();
  f = m.fields();
  EXPECT_EQ(f.history.at(0).Up, 0);
  EXPECT_EQ(f.processes.at("9:1").UpRate, 0);
  // The 2 seconds from the file go on counting; the 10 minutes in which nothing ran are not added.
  EXPECT_DOUBLE_EQ(f.seconds, 3);
}

TEST(DayHistory, UnusableFileForTodayIsSetAsideAndReported) {
  const char* broken[] = {
      R"({"day":"2025-01-03","total":{"up":5,"down":5}})",  // another date
      R"({"day":"2025-01-04","total":{"up":1.5,"down":5}})",  // a fraction
      R"({"day":"2025-01-04","total":{"up":-1,"down":5}})",
      "{\"day\":\"2025-01-04\"",
  };
  for (const char* content : broken) {
    MonitorFixture m;
    // The fixture has already opened a monitor on an empty folder, so the file is written first
    // and the monitor opened again to read it.
    m.folder.write("history/2025-01-04.json", content);
    m.open();
    auto f = m.fields();
    EXPECT_TRUE(f.processes.empty());
    EXPECT_EQ(f.total, Bytes{});
    ASSERT_EQ(f.errors.size(), 1u) << content;
    // rfind with position 0 looks only at the very start, so this tests for a prefix.
    EXPECT_EQ(f.errors[0].rfind("今日历史文件无法使用，已另存为：", 0), 0u) << f.errors[0];
    auto names = filesIn(m.folder.at("history"));
    ASSERT_EQ(names.size(), 1u);
    // The suffix is the local time of setting aside, 2025-01-04 10:00:00, written without
    // separators.
    EXPECT_EQ(names[0], "2025-01-04.json.corrupt-20250104100000");
    EXPECT_NE(f.errors[0].find(names[0]), std::string::npos);
    // The content must stay as it was, so that the user can still recover something from it.
    EXPECT_EQ(m.folder.read("history/" + names[0]), content);
    ASSERT_TRUE(m.monitor->save().ok());  // the new day file does not touch the set-aside one
    EXPECT_EQ(filesIn(m.folder.at("history")).size(), 2u);
  }
}

TEST(DayHistory, ExtraKeysAreIgnoredAndDroppedAtTheNextWrite) {
  MonitorFixture m;
  // "TOTAL" in capitals is still read as the total, and null for the peers means none.
  m.folder.write("history/2025-01-04.json",
                 R"({"day":"2025-01-04","seconds":60,"extra":[1,2],"TOTAL":{"up":7,"down":8},)"
                 R"("processes":[{"Key":"k","PID":3,"Name":"n","Path":"","up":7,"down":8,"peers":null}]})");
  m.open();
  auto f = m.fields();
  EXPECT_TRUE(f.errors.empty());
  EXPECT_EQ(f.total, (Bytes{7, 8}));
  EXPECT_TRUE(f.processes.at("k").Peers.empty());
  // The file is written anew from the decoded state, so a key that was not decoded has nowhere to
  // survive.
  ASSERT_TRUE(m.monitor->save().ok());
  EXPECT_EQ(m.folder.read(m.dayFile("2025-01-04")).find("extra"), std::string::npos);
}

TEST(DayHistory, LeftoverTemporaryFileIsReplaced) {
  MonitorFixture m;
  m.folder.write("history/2025-01-04.json.tmp", "half a fi");
  ASSERT_TRUE(m.monitor->save().ok());
  EXPECT_TRUE(decodeState(m.folder.read(m.dayFile("2025-01-04"))).ok());
  EXPECT_FALSE(m.folder.exists("history/2025-01-04.json.tmp"));
}

TEST(Rollover, SameDateChangesNothing) {
  MonitorFixture m;
  m.monitor->record(5, true, conn(1));
  m.clock.advance(13h);  // 23:00 the same day
  m.monitor->rollover();
  // Without a change of date rollover writes nothing; not even the folder is made.
  EXPECT_FALSE(m.folder.exists("history"));
  EXPECT_EQ(m.fields().total.Up, 5u);
}

TEST(Rollover, MidnightWritesTheOldDayAndStartsAfresh) {
  MonitorFixture m;
  m.monitor->captureStarted();
  m.monitor->flowEstablished(conn(1), owner("9:1", 9, "app.exe"));
  m.monitor->setStatus(kStatusCapturing);
  m.monitor->error("kept");
  // From 10:00:00, 14 hours less a second leads to the last second of the day.
  m.clock.advance(14h - 1s);  // 23:59:59
  m.monitor->record(700, true, conn(1));
  m.monitor->sample();
  m.clock.advance(1s);
  m.monitor->record(300, true, conn(1));  // just after midnight, before the tick
  m.monitor->rollover();
  m.monitor->sample();

  Result<State> old = decodeState(m.folder.read(m.dayFile("2025-01-04")));
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old.value().Day, "2025-01-04");
  // 700 bytes before midnight and 300 after it: bytes belong to the day the monitor is on, and
  // that changes only in rollover.
  EXPECT_EQ(old.value().Total.Up, 1000u);

  auto f = m.fields();
  EXPECT_EQ(f.day, "2025-01-05");
  EXPECT_TRUE(f.processes.empty());
  EXPECT_EQ(f.total, Bytes{});
  EXPECT_EQ(f.previous, Bytes{});
  ASSERT_EQ(f.history.size(), 1u);  // the new day's first point
  // The 300 bytes went with the old day and the rate base was reset with the total, so the first
  // point is 0, neither a jump nor a negative rate.
  EXPECT_EQ(f.history[0].Up, 0);
  EXPECT_DOUBLE_EQ(f.seconds, 1);
  // Errors, status, open flows and the capture state describe the run, so they outlast the change
  // of day.
  EXPECT_EQ(f.errors, std::vector<std::string>{"kept"});
  EXPECT_EQ(f.status, kStatusCapturing);
  EXPECT_EQ(f.flows.size(), 1u);
  EXPECT_TRUE(f.active);
  // Rollover writes only the day that ended; the new day gets its file at the next save.
  EXPECT_FALSE(m.folder.exists(m.dayFile("2025-01-05")));
}

TEST(Rollover, AJumpOfSeveralDaysGoesStraightToToday) {
  MonitorFixture m;
  m.monitor->record(1, true, conn(1));
  m.clock.advance(72h);
  m.monitor->rollover();
  EXPECT_EQ(m.fields().day, "2025-01-07");
  // The two days in between had no traffic and get no files.
  EXPECT_EQ(filesIn(m.folder.at("history")), std::vector<std::string>{"2025-01-04.json"});
}

TEST(Rollover, AFailedWriteKeepsTheOldDayAndRetries) {
  MonitorFixture m;
  // A plain file where the data folder should be makes every write fail.
  m.folder.write("history", "not a folder");
  m.monitor->record(1, true, conn(1));
  m.clock.advance(24h);
  // Nine failed attempts leave eight errors, so the list is bounded and repeats are not merged.
  // The old day has to stay current until its write succeeds, or its figures would be lost.
  for (int i = 0; i < 9; ++i) m.monitor->rollover();
  auto f = m.fields();
  EXPECT_EQ(f.day, "2025-01-04");
  EXPECT_EQ(f.total.Up, 1u);
  ASSERT_EQ(f.errors.size(), 8u);
  for (const auto& e : f.errors) {
    EXPECT_EQ(e.rfind("保存上一日失败：", 0), 0u) << e;
    EXPECT_EQ(e, f.errors[0]);
  }
  EXPECT_EQ(m.monitor->snapshot().Day, "2025-01-04");  // save writes the old day meanwhile
  // With the plain file gone the next rollover can create the folder, and the retry needs no other
  // step.
  std::filesystem::remove(m.folder.at("history"));
  m.monitor->rollover();
  EXPECT_EQ(m.fields().day, "2025-01-05");
  EXPECT_TRUE(m.folder.exists(m.dayFile("2025-01-04")));
}

TEST(Rollover, ADateThatAlreadyHasAFileContinuesIt) {
  MonitorFixture m;
  m.monitor->record(50, true, conn(1));
  ASSERT_TRUE(m.monitor->save().ok());
  m.clock.advance(24h);
  m.monitor->rollover();
  m.monitor->record(5, true, conn(1));
  ASSERT_TRUE(m.monitor->save().ok());
  m.clock.shiftWall(-24h);  // the clock is set back a day
  // Going back writes the 5 bytes of the 5th, then loads the file of the 4th. Starting that day
  // empty would let the next save overwrite its 50 bytes.
  m.monitor->rollover();
  auto f = m.fields();
  EXPECT_EQ(f.day, "2025-01-04");
  EXPECT_EQ(f.total.Up, 50u);
  // No flow was announced for this connection, so its bytes are kept under the "unknown" record.
  EXPECT_EQ(f.processes.at("unknown").Up, 50u);
  EXPECT_EQ(decodeState(m.folder.read(m.dayFile("2025-01-05"))).value().Total.Up, 5u);
}

}  // namespace
}  // namespace fm::test
