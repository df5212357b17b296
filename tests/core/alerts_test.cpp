// Judging alerts from figures, with the time given by hand.
#include "core/alerts.h"

#include <gtest/gtest.h>

#include "core/programs.h"
#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

// Typed as uint64_t so that products such as 81 * GiB are computed in 64 bits.
constexpr uint64_t GiB = uint64_t(1) << 30;

// Two runs with different keys but the same path stand for one program started twice, which is
// what the grouping tests need.
Process run(std::string key, std::string name, std::string path, uint64_t up, uint64_t down = 0) {
  return process(std::move(key), 1, std::move(name), std::move(path), up, down, {});
}

// Sums the total from the processes once, at the start. A test that changes a process or the total
// afterwards changes only that one: the program alerts are tested through Processes, the quota
// alerts through Total.
State day(std::string text, std::vector<Process> processes) {
  State s;
  s.Day = std::move(text);
  for (const Process& p : processes) {
    s.Total.Up += p.Up;
    s.Total.Down += p.Down;
  }
  s.Processes = std::move(processes);
  return s;
}

// The default time of day is where the 14:03:07 in the expected records comes from.
CivilTime at(int year, int month, int d, int hour = 14, int minute = 3, int second = 7) {
  CivilTime c;
  c.year = year;
  c.month = month;
  c.day = d;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  return c;
}

// A 0 for either limit turns that kind of alert off, so a test can look at one kind without the
// other joining in.
SettingsFile withSettings(double daily, double quota, bool on = true) {
  SettingsFile f;
  f.settings = AlertSettings{daily, quota, on};
  return f;
}

// Reduces alerts to their texts, for tests where time and program don't matter. Comparing the
// whole list also catches an alert too many.
std::vector<std::string> texts(const std::vector<AlertRecord>& alerts) {
  std::vector<std::string> out;
  for (const AlertRecord& a : alerts) out.push_back(a.text);
  return out;
}

const std::string kOneDrive = "C:\\Program Files\\Microsoft OneDrive\\OneDrive.exe";

TEST(AlertTexts, HaveTheFormsTheUserReads) {
  // The amount used always has two decimals, while the limit is written as short as it can be: 5,
  // 0.5, 12.25.
  EXPECT_EQ(uploadAlertText("OneDrive.exe", uint64_t(5.2 * GiB), 5),
            "OneDrive.exe 今天已上传 5.20 GiB，超过提醒阈值 5 GiB");
  EXPECT_EQ(uploadAlertText("a", GiB / 2, 0.5), "a 今天已上传 0.50 GiB，超过提醒阈值 0.5 GiB");
  EXPECT_EQ(uploadAlertText("a", 13 * GiB, 12.25),
            "a 今天已上传 13.00 GiB，超过提醒阈值 12.25 GiB");
  // Rounded, not cut: 5.199 GiB is 5.20.
  EXPECT_EQ(uploadAlertText("a", uint64_t(5.199 * GiB), 5),
            "a 今天已上传 5.20 GiB，超过提醒阈值 5 GiB");
  // The flag picks the wording: false for reaching 80%, true for passing the whole quota.
  EXPECT_EQ(quotaAlertText(false, 81 * GiB, 100),
            "本月流量已达到月度额度的 80%：已用 81.00 GiB，额度 100 GiB");
  EXPECT_EQ(quotaAlertText(true, uint64_t(100.2 * GiB), 100),
            "本月流量已超过月度额度：已用 100.20 GiB，额度 100 GiB");
}

TEST(Alerts, AProgramPassingTheThresholdIsAlertedOnceADay) {
  SettingsFile file = withSettings(5, 0);
  // Two runs of one program: neither passes alone, together they do.
  State today = day("2026-12-21", {run("1", "OneDrive.exe", kOneDrive, 3 * GiB),
                                   run("2", "OneDrive.exe", kOneDrive, 2 * GiB + GiB / 5),
                                   run("3", "calc.exe", "C:\\calc.exe", 4 * GiB)});
  // The figures are today's state, the bytes of the month's earlier days, and the time. OneDrive
  // has 3 + 2.2 = 5.2 GiB over its two runs and passes 5; calc.exe with 4 GiB does not.
  std::vector<AlertRecord> given = judgeAlerts(file, {today, {}, at(2026, 12, 21)});
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].time, "2026-12-21 14:03:07");
  EXPECT_EQ(given[0].text, "OneDrive.exe 今天已上传 5.20 GiB，超过提醒阈值 5 GiB");
  EXPECT_EQ(given[0].program, programGroupOfPath(kOneDrive));
  // What is returned is also appended to the file's list, so the caller need not add it again.
  EXPECT_EQ(file.alerts, given);
  EXPECT_EQ(file.given.day, "2026-12-21");
  // The memory holds the program's group, not the key of a run, so both runs share one entry.
  EXPECT_EQ(file.given.programs, std::vector<std::string>{programGroupOfPath(kOneDrive)});

  // More upload, another judging: no second alert; the other program's turn.
  today.Processes[0].Up += GiB;
  today.Processes[2].Up += GiB;
  given = judgeAlerts(file, {today, {}, at(2026, 12, 21, 15)});
  EXPECT_EQ(texts(given),
            std::vector<std::string>{"calc.exe 今天已上传 5.00 GiB，超过提醒阈值 5 GiB"});
  EXPECT_EQ(file.alerts.size(), 2u);

  // The next day starts afresh.
  State tomorrow = day("2026-12-22", {run("1", "OneDrive.exe", kOneDrive, 6 * GiB)});
  // The changed date empties the list of remembered programs, so OneDrive is alerted again
  // although it was alerted the day before.
  given = judgeAlerts(file, {tomorrow, {}, at(2026, 12, 22, 0, 0, 1)});
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].time, "2026-12-22 00:00:01");
  EXPECT_EQ(file.given.programs, std::vector<std::string>{programGroupOfPath(kOneDrive)});
}

TEST(Alerts, BelowTheThresholdOffOrNoProgramGivesNothing) {
  // Each case has one reason to stay silent. The first is a single byte short of 5 GiB; the one
  // with alerts off passes both its threshold and its quota of 1 GiB, so the switch has to stop
  // both kinds.
  struct Case {
    const char* what;
    SettingsFile file;
    std::vector<Process> processes;
  } cases[] = {
      {"below", withSettings(5, 0), {run("1", "a.exe", "C:\\a.exe", 5 * GiB - 1)}},
      {"alerts off", withSettings(5, 1, false), {run("1", "a.exe", "C:\\a.exe", 50 * GiB)}},
      {"threshold 0 is off", withSettings(0, 0), {run("1", "a.exe", "C:\\a.exe", 50 * GiB)}},
      // Neither the unattributed nor the system record is a program to act on.
      {"unattributed", withSettings(1, 0), {run(kUnknownKey, kUnknownName, kUnknownPath, 9 * GiB)}},
      {"system",
       withSettings(1, 0),
       {run(kSystemKey, "System", "Windows 内核 / 系统流量", 9 * GiB)}},
      {"download only", withSettings(1, 0), {run("1", "a.exe", "C:\\a.exe", 0, 90 * GiB)}},
  };
  // Taken by reference and not const, because judging writes into the settings file it is given.
  for (Case& c : cases) {
    SettingsFile before = c.file;
    EXPECT_TRUE(judgeAlerts(c.file, {day("2026-12-21", c.processes), {}, at(2026, 12, 21)}).empty())
        << c.what;
    EXPECT_TRUE(c.file.alerts.empty()) << c.what;
  }
}

TEST(Alerts, AProgramIsWhatThePageGroups) {
  // Windows paths compare without letter case; a record without a path is
  // a program by its name.
  SettingsFile file = withSettings(1, 0);
  // Each Sync run has half a GiB, so the threshold of 1 GiB is reached only if the two spellings
  // of the path count as one program.
  State today = day("2026-12-21", {run("1", "Sync.exe", "C:\\Apps\\Sync.exe", GiB / 2),
                                   run("2", "SYNC.EXE", "c:\\apps\\sync.exe", GiB / 2),
                                   run("3", "helper", "", GiB)});
  std::vector<AlertRecord> given = judgeAlerts(file, {today, {}, at(2026, 12, 21)});
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].program, programGroupOfPath("C:\\Apps\\Sync.exe"));
  // The text uses the name as the first run spells it, not the second run's capitals.
  EXPECT_EQ(given[0].text, "Sync.exe 今天已上传 1.00 GiB，超过提醒阈值 1 GiB");
  EXPECT_EQ(given[1].program, programGroupOfName("helper"));
}

TEST(Alerts, TheQuotaIsAlertedAt80AndThenAt100PercentOnceAMonth) {
  SettingsFile file = withSettings(0, 100);
  // The stored days of the month bring 70 GiB, today 10 GiB: 80% exactly.
  State today = day("2026-12-21", {run("1", "a.exe", "C:\\a.exe", 4 * GiB, 6 * GiB)});
  // Up and down both count towards the quota: 30 + 40 GiB stored and 4 + 6 GiB today make 80 of
  // 100.
  Bytes before{30 * GiB, 40 * GiB};
  std::vector<AlertRecord> given = judgeAlerts(file, {today, before, at(2026, 12, 21)});
  EXPECT_EQ(texts(given),
            std::vector<std::string>{"本月流量已达到月度额度的 80%：已用 80.00 GiB，额度 100 GiB"});
  EXPECT_EQ(given[0].program, "");
  EXPECT_TRUE(judgeAlerts(file, {today, before, at(2026, 12, 21)}).empty());

  // Only the total is raised, not the process, since the quota is judged from the total: 70 + 10 +
  // 20.2 = 100.2 GiB. The 80% alert given earlier must not hold back this one.
  today.Total.Down += 20 * GiB + GiB / 5;
  given = judgeAlerts(file, {today, before, at(2026, 12, 21)});
  EXPECT_EQ(texts(given),
            std::vector<std::string>{"本月流量已超过月度额度：已用 100.20 GiB，额度 100 GiB"});
  EXPECT_TRUE(judgeAlerts(file, {today, before, at(2026, 12, 21)}).empty());
  EXPECT_EQ(file.given.month, "2026-12");

  // A new month counts from nothing again (its caller brings no stored days
  // of the month before).
  State first = day("2027-01-01", {run("1", "a.exe", "C:\\a.exe", 0, 85 * GiB)});
  // 85 GiB is past 80% but below the quota. The alert comes only because the new month clears both
  // marks of December.
  given = judgeAlerts(file, {first, {}, at(2027, 1, 1, 0, 0, 5)});
  EXPECT_EQ(texts(given),
            std::vector<std::string>{"本月流量已达到月度额度的 80%：已用 85.00 GiB，额度 100 GiB"});
  EXPECT_EQ(file.given.month, "2027-01");
}

TEST(Alerts, AQuotaAlreadyPassedGivesTheOneAlertThatSaysSo) {
  SettingsFile file = withSettings(0, 10);
  State today = day("2026-12-21", {run("1", "a.exe", "C:\\a.exe", 0, 12 * GiB)});
  // 12 of 10 GiB passes both marks in one judging. Two alerts at once would say the same thing
  // twice, so only the stronger one is given.
  EXPECT_EQ(texts(judgeAlerts(file, {today, {}, at(2026, 12, 21)})),
            std::vector<std::string>{"本月流量已超过月度额度：已用 12.00 GiB，额度 10 GiB"});
  // The 80% mark is set along with it; otherwise the next judging would give the weaker alert
  // after the stronger.
  EXPECT_TRUE(file.given.quota80);
  EXPECT_TRUE(judgeAlerts(file, {today, {}, at(2026, 12, 21)}).empty());
}

TEST(Alerts, MemoryOfTheDayAndMonthHoldsBackRepeats) {
  // As read back after a restart on the same day.
  SettingsFile file = withSettings(1, 10);
  // 9 GiB is over the upload threshold of 1 and at 90% of the quota, so both kinds would be due;
  // the remembered program and the 80% mark are what keep them back.
  file.given = GivenAlerts{"2026-12-21", {programGroupOfPath("C:\\a.exe")}, "2026-12", true, false};
  State today = day("2026-12-21", {run("1", "a.exe", "C:\\a.exe", 9 * GiB)});
  EXPECT_TRUE(judgeAlerts(file, {today, {}, at(2026, 12, 21)}).empty());
  // A memory of another day holds nothing back.
  file.given.day = "2026-12-20";
  file.given.month = "2026-11";
  // The same figures now give both alerts, one for the program and one for 80% of the quota.
  EXPECT_EQ(judgeAlerts(file, {today, {}, at(2026, 12, 21)}).size(), 2u);
}

TEST(Alerts, AtMostTheNewestHundredAreKept) {
  SettingsFile file = withSettings(1, 0);
  // Every pass brings a new program that reaches exactly 1 GiB on the same day, so each adds one
  // alert: p0 to p104. The five oldest, p0 to p4, fall out of the list.
  for (int i = 0; i < 105; ++i) {
    std::string name = "p" + std::to_string(i) + ".exe";
    judgeAlerts(file,
                {day("2026-12-21", {run("1", name, "C:\\" + name, GiB)}), {}, at(2026, 12, 21)});
  }
  ASSERT_EQ(file.alerts.size(), kMaxAlerts);
  EXPECT_EQ(file.alerts.front().text.substr(0, 6), "p5.exe");
  EXPECT_EQ(file.alerts.back().text.substr(0, 8), "p104.exe");
  // What was given is still remembered beyond the list.
  EXPECT_EQ(file.given.programs.size(), 105u);
}

}  // namespace
}  // namespace fm::test
