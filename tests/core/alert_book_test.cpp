// The alert book over a real data folder: start values, restart memory, a
// broken file set aside, failed writes.
#include "core/alert_book.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/file_io.h"
#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;

// The day matches the date of Book's clock, and the total equals the single program's upload, so
// judge() sees a consistent day of today.
State today(uint64_t up) {
  State s;
  s.Day = "2025-01-04";
  s.Processes = {process("9:1", 9, "OneDrive.exe", "C:\\OneDrive.exe", up, 0, {})};
  s.Total = Bytes{up, 0};
  return s;
}

// Member order matters: open() uses the folder and the clock, so both must be built before it.
// reopen() plays a restart: whatever the new book knows of earlier calls has come from the file in
// the same folder.
struct Book {
  TempFolder folder;
  ManualClock clock{2025, 1, 4, 10, 0, 0};
  AlertBook::Opened opened = AlertBook::open(folder.at("history"), clock);
  void reopen() { opened = AlertBook::open(folder.at("history"), clock); }
  AlertBook& book() { return *opened.book; }
};

TEST(AlertBook, WithoutAFileStartsWithTheStartValues) {
  Book b;
  EXPECT_EQ(b.opened.problem, "");
  EXPECT_EQ(b.book().settings(), AlertSettings{});
  EXPECT_EQ(b.book().path(), joinPath(b.folder.at("history"), "settings.json"));
  // 4 GiB stays under the start threshold of 5 GiB; the 6 GiB used in other tests passes it.
  EXPECT_TRUE(b.book().judge(today(4 * GiB), {}).alerts.empty());
  EXPECT_FALSE(b.folder.exists("history"));  // nothing to write yet
}

TEST(AlertBook, AnAlertIsRememberedAcrossARestart) {
  Book b;
  AlertBook::Judged judged = b.book().judge(today(6 * GiB), {});
  ASSERT_TRUE(judged.saved.ok()) << judged.saved.text();
  ASSERT_EQ(judged.alerts.size(), 1u);
  EXPECT_EQ(judged.alerts[0].time, "2025-01-04 10:00:00");

  // One hour later is 11:00 of the same day, so a second alert for this program would still be a
  // repeat.
  b.clock.advance(std::chrono::hours(1));
  b.reopen();
  EXPECT_EQ(b.opened.problem, "");
  EXPECT_EQ(b.book().recent(), judged.alerts);
  EXPECT_TRUE(b.book().judge(today(7 * GiB), {}).alerts.empty());
  EXPECT_EQ(b.book().recent().size(), 1u);
}

TEST(AlertBook, NewSettingsAreWrittenAndUsed) {
  Book b;
  ASSERT_TRUE(b.book().replace(AlertSettings{1, 0, true}).ok());
  EXPECT_EQ(b.book().settings(), (AlertSettings{1, 0, true}));
  b.reopen();
  EXPECT_EQ(b.book().settings(), (AlertSettings{1, 0, true}));
  // An upload of exactly 1 GiB meets a threshold of 1: reaching it is enough.
  EXPECT_EQ(b.book().judge(today(GiB), {}).alerts.size(), 1u);
  // Turned off, nothing more.
  ASSERT_TRUE(b.book().replace(AlertSettings{0.5, 0, false}).ok());
  b.reopen();
  // The alert came before the second replace(), so saving new settings must carry the alerts list
  // along into the file.
  EXPECT_EQ(b.book().recent().size(), 1u);  // the alert stays listed
  EXPECT_TRUE(b.book().judge(today(GiB), {}).alerts.empty());
}

TEST(AlertBook, AFailedWriteChangesNothing) {
  Book b;
  // A folder that occupies the temporary file's name makes the write fail.
  std::filesystem::create_directories(b.folder.at("history/settings.json.tmp"));
  Status replaced = b.book().replace(AlertSettings{1, 2, false});
  EXPECT_FALSE(replaced.ok());
  EXPECT_EQ(b.book().settings(), AlertSettings{});
  // An alert is still given, and the error says why it was not kept.
  AlertBook::Judged judged = b.book().judge(today(6 * GiB), {});
  // The refused settings had alerts off, so this alert also shows that judge() still works with
  // the start values.
  EXPECT_EQ(judged.alerts.size(), 1u);
  EXPECT_FALSE(judged.saved.ok());
  EXPECT_EQ(b.book().recent().size(), 1u);
}

TEST(AlertBook, ABrokenOrForeignFileIsSetAsideAndTheStartValuesUsed) {
  // In turn: JSON cut short, an object with none of the expected keys, a negative threshold, and
  // bytes that are not UTF-8.
  for (const std::string& content :
       {std::string(R"({"dailyUploadAlertGiB":)"), std::string(R"({"volume":11})"),
        std::string(R"({"dailyUploadAlertGiB":-5,"monthlyQuotaGiB":0,"alertsOn":true})"),
        std::string("\xff\xfe")}) {
    Book b;
    b.folder.write("history/settings.json", content);
    b.reopen();
    // The suffix is the clock's local time, 2025-01-04 10:00:00, written without separators.
    const std::string aside =
        joinPath(b.folder.at("history"), "settings.json.corrupt-20250104100000");
    EXPECT_EQ(b.opened.problem, "提醒设置文件无法使用，已改用默认设置，原文件另存为：" + aside)
        << content;
    EXPECT_EQ(b.folder.read("history/settings.json.corrupt-20250104100000"), content);
    EXPECT_EQ(b.book().settings(), AlertSettings{});
    // The next write makes a fresh file; the one set aside stays.
    ASSERT_TRUE(b.book().replace(AlertSettings{2, 0, true}).ok());
    EXPECT_TRUE(decodeSettingsFile(b.folder.read("history/settings.json")).ok());
    EXPECT_TRUE(b.folder.exists("history/settings.json.corrupt-20250104100000"));
  }
}

// The name for 10:00:00 is taken, so the second file gets "-2" and the older one keeps its
// content.
TEST(AlertBook, ASecondBrokenFileInTheSameSecondGetsANameOfItsOwn) {
  Book b;
  b.folder.write("history/settings.json.corrupt-20250104100000", "older");
  b.folder.write("history/settings.json", "[]");
  b.reopen();
  EXPECT_EQ(b.opened.problem,
            "提醒设置文件无法使用，已改用默认设置，原文件另存为：" +
                joinPath(b.folder.at("history"), "settings.json.corrupt-20250104100000-2"));
  EXPECT_EQ(b.folder.read("history/settings.json.corrupt-20250104100000"), "older");
}

TEST(AlertBook, WritesFromTwoThreadsLeaveTheLatestOfBoth) {
  Book b;
  std::thread posting([&] {
    for (int i = 1; i <= 20; ++i)
      ASSERT_TRUE(b.book().replace(AlertSettings{double(i), 0, true}).ok());
  });
  for (int i = 0; i < 20; ++i) {
    // 30 GiB passes every threshold from 1 to 20 that the other thread may have set, and each
    // round has its own name and path, so each judge() gives one new alert however the threads
    // interleave.
    State s = today(30 * GiB);
    s.Processes[0].Name = "p" + std::to_string(i);
    s.Processes[0].Path = "C:\\p" + std::to_string(i);
    (void)b.book().judge(s, {});
  }
  posting.join();
  b.reopen();
  // Both writers share one file: a save from a stale copy would lose the last threshold or some of
  // the 20 alerts.
  EXPECT_EQ(b.book().settings().dailyUploadAlertGiB, 20);
  EXPECT_EQ(b.book().recent().size(), 20u);
}

}  // namespace
}  // namespace fm::test
