// The tick's alert step over a real Monitor, a real settings file and real
// day files; the notices go through the test platform's way back.
#include "app/alert_step.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/day_file.h"
#include "fakes/fake_platform.h"
#include "support/monitor_fixture.h"
#include "web/request_handler.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t GiB = uint64_t(1) << 30;
const std::string kUrl = "http://127.0.0.1:50123/0102/";
const std::string kPath = "C:\\Program Files\\Microsoft OneDrive\\OneDrive.exe";

// Only the first port varies, so calls with the same port name one flow and different ports name
// separate flows.
Tuple conn(int port) { return tcp(ip("192.0.2.5"), uint16_t(port), ip("198.51.100.1"), 443); }

// A stored day of the given total, in the Monitor's data folder.
void storeDay(MonitorFixture& m, const std::string& day, uint64_t down) {
  // The whole amount goes in as download with 0 uploaded, and no process is listed, so a stored
  // day can move only the monthly sum, not a program's upload figure.
  State s;
  s.Day = day;
  s.Total = Bytes{0, down};
  m.folder.write(m.dayFile(day), encodeState(s).value());
}

// The fixture's monitor, the fake platform and the range cache live through restart(), while the
// book and the step are replaced. The step works on the book inside opened, so a new book needs a
// new step with it.
struct Step : MonitorFixture {
  FakePlatform platform;
  std::unique_ptr<WayBack> wayBack = std::move(platform.offerWayBack({}).value());
  std::shared_ptr<RangeCache> ranges = newRangeCache();
  AlertBook::Opened opened;
  std::unique_ptr<AlertStep> step;

  explicit Step(AlertSettings settings) {
    opened = AlertBook::open(folder.at("history"), clock);
    // The settings pass through the file: replace() stores them, then restart() opens the book
    // afresh, so the step is judged with what was read back.
    EXPECT_TRUE(opened.book->replace(settings).ok());
    restart();
  }
  // As a new run of the program: the book read again from its file.
  void restart() {
    opened = AlertBook::open(folder.at("history"), clock);
    EXPECT_EQ(opened.problem, "");
    step = std::make_unique<AlertStep>(*monitor, *opened.book, *ranges, folder.at("history"), kUrl,
                                       wayBack.get());
  }
  void upload(int port, const std::string& name, const std::string& path, uint64_t bytes) {
    // The key joins path and port, and the port doubles as the process ID. Repeating a port adds
    // to the same flow, while another port with the same path makes another process of that
    // program.
    monitor->flowEstablished(
        conn(port), Identity{path + "|" + std::to_string(port), uint32_t(port), name, path});
    monitor->record(bytes, true, conn(port));
  }
};

TEST(PercentEncoded, LeavesOnlyUnreservedBytes) {
  EXPECT_EQ(percentEncoded("path:c:\\program files\\a-b_c.d~e.exe"),
            "path%3Ac%3A%5Cprogram%20files%5Ca-b_c.d~e.exe");
  // Escaping works on UTF-8 bytes, not characters: 未 becomes the three escapes %E6%9C%AA. The
  // percent sign is escaped too, as %25, so the text can be decoded unambiguously.
  EXPECT_EQ(percentEncoded("name:未归属#&=%"), "name%3A%E6%9C%AA%E5%BD%92%E5%B1%9E%23%26%3D%25");
}

TEST(AlertStep, AnUploadAlertBecomesANoticeThatSelectsItsProgram) {
  Step s(AlertSettings{5, 0, true});
  // 5 GiB plus a fifth is shown as 5.20 GiB, past the threshold of 5. The quota of 0 adds no
  // second notice.
  s.upload(1, "OneDrive.exe", kPath, 5 * GiB + GiB / 5);
  (*s.step)();
  const std::string group = programGroupOfPath(kPath);
  std::vector<Notice> notices = s.platform.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "云帆灯塔");
  EXPECT_EQ(notices[0].text, "OneDrive.exe 今天已上传 5.20 GiB，超过提醒阈值 5 GiB");
  EXPECT_EQ(notices[0].openUrl, kUrl + "#program=" + percentEncoded(group));
  ASSERT_EQ(s.opened.book->recent().size(), 1u);
  EXPECT_EQ(s.opened.book->recent()[0].program, group);
  EXPECT_EQ(s.opened.book->recent()[0].time, "2025-01-04 10:00:00");

  // Judged again a second later and after a restart: nothing new.
  s.clock.advance(1s);
  (*s.step)();
  s.restart();
  (*s.step)();
  EXPECT_EQ(s.platform.notices().size(), 1u);
}

TEST(AlertStep, JudgesAtMostOnceASecond) {
  Step s(AlertSettings{1, 0, true});
  (*s.step)();  // nothing yet
  // The empty first call already started the second: at 999 ms this upload goes unjudged although
  // it is past 1 GiB, and at exactly 1000 ms it is judged.
  s.upload(1, "a.exe", "C:\\a.exe", 2 * GiB);
  s.clock.advance(999ms);
  (*s.step)();
  EXPECT_TRUE(s.platform.notices().empty());
  s.clock.advance(1ms);
  (*s.step)();
  EXPECT_EQ(s.platform.notices().size(), 1u);
}

TEST(AlertStep, TheQuotaCountsTheMonthsStoredDaysAndToday) {
  // Today is 2025-01-04: the 1st and 3rd count, last month's file does not.
  Step s(AlertSettings{0, 10, true});
  // Larger than the whole 10 GiB quota, so counting December by mistake would give a notice at
  // once.
  storeDay(s, "2024-12-31", 100 * GiB);
  storeDay(s, "2025-01-01", 3 * GiB);
  storeDay(s, "2025-01-03", 4 * GiB);
  s.upload(1, "a.exe", "C:\\a.exe", GiB / 2);
  (*s.step)();
  EXPECT_TRUE(s.platform.notices().empty());  // 7.5 of 10 GiB
  // Now 3 + 4 + 0.5 + 0.5 = 8 GiB, exactly 80% of 10: reaching the mark is enough.
  s.upload(1, "a.exe", "C:\\a.exe", GiB / 2);
  s.clock.advance(1s);
  (*s.step)();
  std::vector<Notice> notices = s.platform.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text, "本月流量已达到月度额度的 80%：已用 8.00 GiB，额度 10 GiB");
  EXPECT_EQ(notices[0].openUrl, kUrl);
  // The sum becomes 3 + 4 + 3 = 10 GiB, so the second notice also comes on equality.
  s.upload(1, "a.exe", "C:\\a.exe", 2 * GiB);
  s.clock.advance(1s);
  (*s.step)();
  notices = s.platform.notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].text, "本月流量已超过月度额度：已用 10.00 GiB，额度 10 GiB");
}

TEST(AlertStep, OnTheFirstOfTheMonthOnlyTodayCounts) {
  Step s(AlertSettings{0, 10, true});
  // Move to 2025-02-01: the January files are last month's.
  s.clock.advance(std::chrono::hours(24 * 28));
  // The 4th plus 28 days is 1 February. The rollover comes before the upload so that its 1 GiB
  // belongs to the new day, well under 8 GiB.
  s.monitor->rollover();
  ASSERT_EQ(s.monitor->day(), "2025-02-01");
  storeDay(s, "2025-01-31", 50 * GiB);
  s.upload(2, "a.exe", "C:\\a.exe", GiB);
  (*s.step)();
  EXPECT_TRUE(s.platform.notices().empty());
}

TEST(AlertStep, WithoutAWayBackTheAlertsAreStillListed) {
  Step s(AlertSettings{1, 0, true});
  AlertStep bare(*s.monitor, *s.opened.book, *s.ranges, s.folder.at("history"), kUrl, nullptr);
  s.upload(1, "a.exe", "C:\\a.exe", 2 * GiB);
  bare();
  EXPECT_TRUE(s.platform.notices().empty());
  EXPECT_EQ(s.opened.book->recent().size(), 1u);
}

TEST(AlertStep, AFailedWriteIsShownAndTheAlertStillGiven) {
  Step s(AlertSettings{1, 0, true});
  // A directory in the place of the temporary file makes the settings write fail. It is created
  // after the fixture, whose own replace() has to succeed.
  std::filesystem::create_directories(s.folder.at("history/settings.json.tmp"));
  s.upload(1, "a.exe", "C:\\a.exe", 2 * GiB);
  (*s.step)();
  EXPECT_EQ(s.platform.notices().size(), 1u);
  std::vector<std::string> errors = s.monitor->snapshot().Errors;
  ASSERT_EQ(errors.size(), 1u);
  // rfind from position 0 is a prefix test, since the rest of the text depends on the failure.
  EXPECT_EQ(errors[0].rfind("保存提醒设置失败：", 0), 0u) << errors[0];
}

}  // namespace
}  // namespace fm::test
