/*
 * Runs the whole program on a thread of its own, with a fake platform and the real clock, and
 * drives it as a user would. Each test prepares the platform or the data folder first, then starts
 * the run; most read the address from the printed line and talk to the live server over HTTP. A
 * run is ended by an interrupt, a web request or the way back's stop, or ends by itself when
 * start-up cannot go on. Files, messages and the platform's call list are checked after the exit,
 * because the final save and the taking down happen during shutdown.
 */
#include "app/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "core/day_file.h"
#include "fakes/fake_platform.h"
#include "support/http_client.h"
#include "support/temp_folder.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

// exit is declared last and so destroyed first. The destructor of a future from std::async waits
// for its task, which keeps the folder, platform and clock alive for as long as the run uses them.
struct Program {
  TempFolder folder;
  FakePlatform platform;
  SystemClock clock;
  std::future<int> exit;

  // Only the path is set and the folder is not created, so a missing "history" afterwards shows
  // that the run saved nothing.
  Program() { platform.folder = folder.at("history"); }
  void start() {
    // The async policy forces a real thread. A deferred task would not begin until get(), and the
    // test could never see the program while it runs.
    exit = std::async(std::launch::async, [this] { return runProgram(platform, clock); });
  }
  int waitForExit() {
    // Running past 30 seconds is recorded as a failure, but get() still waits for the end. get()
    // also empties the future, so this may be called once for each start().
    EXPECT_EQ(exit.wait_for(30s), std::future_status::ready);
    return exit.get();
  }
};

// "云帆灯塔： http://127.0.0.1:PORT/<48 hex>/" → address and base path.
std::pair<std::string, std::string> splitUrl(const std::string& line) {
  std::smatch m;
  static const std::regex form("^云帆灯塔： http://(127\\.0\\.0\\.1:[0-9]+)(/[0-9a-f]{48}/)$");
  // A line of another form gives two empty strings, which callers detect by the empty address.
  if (!std::regex_match(line, m, form)) return {};
  // The matches point into line, so they are copied into strings here; callers may therefore pass
  // a temporary.
  return {m[1], m[2]};
}

TEST(Program, EndsAtOnceWhenPrepareSaysSo) {
  Program p;
  p.platform.allowStart = false;
  p.start();
  EXPECT_EQ(p.waitForExit(), 0);
  EXPECT_EQ(p.platform.calls(), std::vector<std::string>{"prepare"});
  EXPECT_TRUE(p.platform.browsers().empty());
  EXPECT_FALSE(p.folder.exists("history"));
}

TEST(Program, WithoutCaptureServesTheReasonAndStopsOnTheInterrupt) {
  Program p;
  // With captureStop left unset, the fake platform refuses capture and reports captureError. The
  // run goes on regardless, so that the page can show the reason.
  p.start();
  std::string line = p.platform.waitForOutputLine();
  auto [address, base] = splitUrl(line);
  ASSERT_FALSE(address.empty()) << line;
  EXPECT_EQ(p.platform.browsers(), std::vector<std::string>{"http://" + address + base});

  HttpClient client(address);
  auto answer = client.get(base + "api/state");
  ASSERT_TRUE(answer.ok()) << answer.text();
  Result<State> state = decodeState(answer.value().body);
  ASSERT_TRUE(state.ok()) << state.text();
  EXPECT_EQ(state.value().Status, "无法采集 · 请查看错误提示");
  EXPECT_EQ(state.value().Errors, std::vector<std::string>{p.platform.captureError});
  EXPECT_FALSE(state.value().Active);

  p.platform.interrupt();
  EXPECT_EQ(p.waitForExit(), 0);
  EXPECT_TRUE(p.folder.exists("history/" + state.value().Day + ".json"));  // the final save
  // The client that was answered before is used again, so the failure comes from the closed server
  // and not from a wrong address.
  EXPECT_FALSE(client.get(base + "api/state").ok());                      // the server is closed
  EXPECT_TRUE(p.platform.messages().empty());
}

TEST(Program, AWebStopEndsTheRunAndStopsCaptureFirst) {
  Program p;
  // Atomic because the run's thread counts while the test's thread reads.
  std::atomic<int> stops{0};
  p.platform.captureStop = [&] {
    ++stops;
    return Status();
  };
  p.start();
  auto [address, base] = splitUrl(p.platform.waitForOutputLine());
  ASSERT_FALSE(address.empty());
  HttpClient client(address);
  auto state = client.get(base + "api/state");
  ASSERT_TRUE(state.ok());
  EXPECT_NE(state.value().body.find("正在监控"), std::string::npos);
  HttpCall stop;
  stop.method = "POST";
  stop.target = base + "stop";
  auto answer = client.send(stop);
  ASSERT_TRUE(answer.ok());
  // The request that ends the run still receives its own answer before the server closes.
  EXPECT_EQ(answer.value().body, "ok");
  EXPECT_EQ(p.waitForExit(), 0);
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(p.platform.calls(), (std::vector<std::string>{"prepare", "startCapture", "offerWayBack",
                                                          "stopCapture", "withdrawWayBack"}));
}

TEST(Program, TheWayBackOpensThePageAndTodaysExportAndStopsWithTheFinalSave) {
  Program p;
  p.platform.captureStop = [] { return Status(); };
  p.start();
  auto [address, base] = splitUrl(p.platform.waitForOutputLine());
  ASSERT_FALSE(address.empty());
  // The printed line does not show that the way back has been offered yet, so the test waits
  // before taking its actions.
  ASSERT_TRUE(p.platform.waitForWayBack());
  const std::string url = "http://" + address + base;
  WayBackActions way = p.platform.wayBack();
  EXPECT_EQ(way.dashboardUrl, url);
  EXPECT_EQ(way.status(), "正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环");

  way.openDashboard();  // the icon's first item and its double click
  // The first entry was opened at start-up, the second by the click.
  EXPECT_EQ(p.platform.browsers(), (std::vector<std::string>{url, url}));

  HttpClient client(address);
  auto state = client.get(base + "api/state");
  ASSERT_TRUE(state.ok());
  // The day is taken from the run's own state, so the export link is compared with the day the
  // program itself is using.
  const std::string day = decodeState(state.value().body).value().Day;
  way.exportToday();
  ASSERT_EQ(p.platform.browsers().size(), 3u);
  const std::string exported = p.platform.browsers().back();
  EXPECT_EQ(exported, url + "export.csv?day=" + day);
  // The opened link is the page's own download of today.
  auto csv = client.get(exported.substr(("http://" + address).size()));
  ASSERT_TRUE(csv.ok()) << csv.text();
  EXPECT_EQ(csv.value().status, 200);
  EXPECT_EQ(csv.value().header("Content-Disposition"),
            "attachment; filename=\"FlowMeridian-" + day + ".csv\"");
  // A click on a notice opens its own address through the same start.
  way.openUrl(url + "#program=OneDrive.exe");
  EXPECT_EQ(p.platform.browsers().back(), url + "#program=OneDrive.exe");

  way.stop();
  EXPECT_EQ(p.waitForExit(), 0);
  EXPECT_TRUE(p.folder.exists("history/" + day + ".json"));  // the final save ran
  // Taken down only after capture stopped and the figures were saved.
  EXPECT_EQ(p.platform.calls(), (std::vector<std::string>{"prepare", "startCapture", "offerWayBack",
                                                          "stopCapture", "withdrawWayBack"}));
  EXPECT_TRUE(p.platform.messages().empty());
}

TEST(Program, AWayBackThatCannotBeOfferedIsShownAndTheRunGoesOn) {
  Program p;
  p.platform.wayBackError = "无法显示通知区域图标：测试中没有任务栏";
  p.start();
  auto [address, base] = splitUrl(p.platform.waitForOutputLine());
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(p.platform.browsers(), std::vector<std::string>{"http://" + address + base});
  HttpClient client(address);
  auto answer = client.get(base + "api/state");
  ASSERT_TRUE(answer.ok());
  Result<State> state = decodeState(answer.value().body);
  ASSERT_TRUE(state.ok());
  // Both failures are listed in the order they happened, capture first.
  EXPECT_EQ(state.value().Errors,
            (std::vector<std::string>{p.platform.captureError, p.platform.wayBackError}));
  p.platform.interrupt();
  EXPECT_EQ(p.waitForExit(), 0);
  // Neither stopCapture nor withdrawWayBack appears: what never started or was never offered is
  // not taken down.
  EXPECT_EQ(p.platform.calls(),
            (std::vector<std::string>{"prepare", "startCapture", "offerWayBack"}));
}

TEST(Program, AnAlertOfTheDayReachesTheUserThroughTheWayBackAndThePage) {
  Program p;
  p.platform.captureStop = [] { return Status(); };
  // Today's figures from an earlier run, past the threshold set then.
  const std::string day = dayText(p.clock.local(p.clock.now().wall));
  State earlier;
  earlier.Day = day;
  earlier.Processes.push_back(Process{});
  Process& sync = earlier.Processes.back();
  // The key carries the process ID after the bar, but the alert's program is the path alone,
  // "path:/opt/sync/sync-agent". In the notice's address the colon and slashes are escaped, as in
  // path%3A%2Fopt.
  sync.Key = "/opt/sync/sync-agent|77";
  sync.PID = 77;
  sync.Name = "sync-agent";
  sync.Path = "/opt/sync/sync-agent";
  sync.Up = 3 * (uint64_t(1) << 30);
  earlier.Total = Bytes{sync.Up, 0};
  // Written before start(), because the run takes up the day's earlier figures when it begins. The
  // test sends no traffic of its own, so the 3 GiB read here are what passes the 2.5 GiB
  // threshold.
  p.folder.write("history/" + day + ".json", encodeState(earlier).value());
  p.folder.write("history/settings.json",
                 R"({"dailyUploadAlertGiB":2.5,"monthlyQuotaGiB":0,"alertsOn":true})");
  p.start();
  auto [address, base] = splitUrl(p.platform.waitForOutputLine());
  ASSERT_FALSE(address.empty());
  const std::string url = "http://" + address + base;

  std::vector<Notice> notices;
  // Alerts come from the ticks, some time after the address is printed, so this polls for up to
  // 300 × 20 ms, about 6 seconds, and leaves at the first notice.
  for (int i = 0; i < 300 && notices.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    notices = p.platform.notices();
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "云帆灯塔");
  EXPECT_EQ(notices[0].text, "sync-agent 今天已上传 3.00 GiB，超过提醒阈值 2.5 GiB");
  EXPECT_EQ(notices[0].openUrl, url + "#program=path%3A%2Fopt%2Fsync%2Fsync-agent");
  // The page lists the same alert.
  HttpClient client(address);
  auto alerts = client.get(base + "api/alerts");
  ASSERT_TRUE(alerts.ok()) << alerts.text();
  EXPECT_NE(
      alerts.value().body.find(
          R"("text":"sync-agent 今天已上传 3.00 GiB，超过提醒阈值 2.5 GiB","program":"path:/opt/sync/sync-agent"})"),
      std::string::npos)
      << alerts.value().body;
  p.platform.interrupt();
  EXPECT_EQ(p.waitForExit(), 0);
  // Still one after the exit: neither later ticks nor the shutdown repeated it.
  EXPECT_EQ(p.platform.notices().size(), 1u);

  // A second run of the same day gives it no second time.
  Program again;
  again.platform.captureStop = [] { return Status(); };
  // Copied after the first run has ended, so the day file and the settings file are in their final
  // state. The second run has its own platform, and an empty notice list there means the alert was
  // remembered through the files.
  std::filesystem::copy(p.folder.at("history"), again.folder.at("history"));
  again.start();
  // The printed line shows that the second run is up, so the wait that follows covers its ticks
  // and not its start-up.
  ASSERT_FALSE(splitUrl(again.platform.waitForOutputLine()).first.empty());
  std::this_thread::sleep_for(2500ms);  // two ticks at least
  again.platform.interrupt();
  EXPECT_EQ(again.waitForExit(), 0);
  EXPECT_TRUE(again.platform.notices().empty());
}

TEST(Program, ARandomSourceFailureStopsCaptureAndShowsTheMessage) {
  Program p;
  std::atomic<int> stops{0};
  p.platform.captureStop = [&] {
    ++stops;
    return Status();
  };
  // Makes the access token fail. Capture has been started by the end of such a run, so it must be
  // stopped again, exactly once.
  p.platform.randomFails = true;
  p.start();
  EXPECT_EQ(p.waitForExit(), 0);
  EXPECT_EQ(stops.load(), 1);
  auto messages = p.platform.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The prefix is the one WebService::open() adds, followed by the random source's own error text.
  EXPECT_EQ(messages[0], "无法生成本机访问令牌：random source unavailable");
  EXPECT_TRUE(p.platform.browsers().empty());
  EXPECT_FALSE(p.folder.exists("history"));  // ends without saving
  // No way back to a page that never served.
  EXPECT_EQ(p.platform.calls(),
            (std::vector<std::string>{"prepare", "startCapture", "stopCapture"}));
}

}  // namespace
}  // namespace fm::test
