// The real program on a real desktop: an alert it gives reaches the user's
// notification server through the session bus, with the page closed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>

#include "desktop_session.h"
#include "support/http_client.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;
using test::NotificationDesk;
using test::ShownNotification;
using test::Spawned;
using test::TempFolder;

constexpr const char* kGiB100 = "107374182400";

// A stored day of the month with 100 GiB up and 100 GiB down, as the program
// writes them.
std::string storedDay(const std::string& day) {
  return std::string("{\"active\":false,\"day\":\"") + day +
         "\",\"seconds\":100,\"total\":{\"up\":" + kGiB100 + ",\"down\":" + kGiB100 +
         "},\"processes\":[],\"history\":[],\"status\":\"\",\"errors\":[],\"started\":\"" + day +
         "T00:00:00Z\"}";
}

TEST(AlertNotification, AQuotaAlertOfTheRunningProgramIsShownOnTheDesktop) {
  TempFolder folder;
  NotificationDesk desk(folder.path());
  if (!desk.ready()) GTEST_SKIP() << "no desktop: " << desk.why();
  ASSERT_EQ(mkdir(folder.at("runtime").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.at("cache").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.at("cache/FlowMeridian").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.at("cache/FlowMeridian/history").c_str(), 0700), 0);
  // The first of this month: the local calendar month the quota counts.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char first[16];
  std::strftime(first, sizeof first, "%Y-%m-01", &local);
  if (local.tm_mday == 1) GTEST_SKIP() << "no earlier day of this month to store";
  std::ofstream(folder.at("cache/FlowMeridian/history/") + first + ".json") << storedDay(first);

  std::map<std::string, std::string> env = desk.clientEnvironment();
  env["XDG_RUNTIME_DIR"] = folder.at("runtime");
  env["XDG_CACHE_HOME"] = folder.at("cache");
  // Nothing for the program's browser start to run: no browser opens here.
  env["PATH"] = folder.at("no-programs");
  Spawned program = Spawned::start({FM_PROGRAM_PATH}, env, true);
  std::string url;
  while (std::optional<std::string> line = program.readLine()) {
    const std::string said = "云帆灯塔： ";
    if (line->rfind(said, 0) == 0) {
      url = line->substr(said.size());
      break;
    }
  }
  ASSERT_FALSE(url.empty());
  const std::string address = url.substr(7, url.find('/', 7) - 7);
  const std::string base = url.substr(7 + address.size());

  test::HttpClient client(address);
  test::HttpCall set;
  set.method = "POST";
  set.target = base + "api/settings";
  set.headers = {{"Content-Type", "application/json"}, {"Origin", "http://" + address}};
  set.body = "{\"dailyUploadAlertGiB\":5,\"monthlyQuotaGiB\":100,\"alertsOn\":true}";
  auto answer = client.send(set);
  ASSERT_TRUE(answer.ok()) << answer.text();
  ASSERT_EQ(answer.value().status, 200) << answer.value().body;

  std::vector<ShownNotification> shown = desk.awaitHistory(1, 15s);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().appName, "云帆灯塔");
  EXPECT_EQ(shown.back().summary, "云帆灯塔");
  EXPECT_EQ(shown.back().body, "本月流量已超过月度额度：已用 200.00 GiB，额度 100 GiB");
  // The page lists the same alert.
  auto alerts = client.get(base + "api/alerts");
  ASSERT_TRUE(alerts.ok());
  EXPECT_NE(alerts.value().body.find(shown.back().body), std::string::npos) << alerts.value().body;
}

}  // namespace
}  // namespace fm
