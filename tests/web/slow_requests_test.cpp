// Which requests the server hands to its workers: those that read the data
// folder, and nothing that is refused or answered from a snapshot.
#include "web/slow_requests.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/monitor.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "web_test_fixture.h"

namespace fm::test {
namespace {

TEST(SlowRequests, OnlyRequestsThatReadTheDataFolder) {
  HandlerRig rig;
  HandlerContext& context = rig.context;
  const std::string base = context.basePath;

  struct Case {
    std::string method, path, query;
    bool slow;
    std::string host = "127.0.0.1:4321";
    std::string origin = "";
  } cases[] = {
      // The stored days: listed, or read.
      {"GET", base + "api/days", "", true},
      {"GET", base + "api/history", "day=2025-01-02", true},
      {"GET", base + "export.csv", "day=2025-01-02", true},
      {"GET", base + "api/history", "day=2024-13-45&day=2025-01-04", true},  // the first counts
      {"GET", base + "api/names", "day=2025-01-02", true},
      {"GET", base + "api/names", "day=2024-13-45&day=2025-01-04", true},
      // The ranges of days, whatever their query.
      {"GET", base + "api/range", "from=2025-01-01&to=2025-01-04", true},
      {"GET", base + "api/range/program", "from=2025-01-04&to=2025-01-04&name=x", true},
      {"GET", base + "export-range.csv", "", true},
      // Today, however asked, comes from a snapshot.
      {"GET", base + "api/history", "", false},
      {"GET", base + "api/history", "day=", false},
      {"GET", base + "api/history", "day=2025-01-04", false},
      {"GET", base + "export.csv", "day=2025-01-04", false},
      {"GET", base + "export.csv", "", false},
      {"GET", base + "api/names", "", false},
      {"GET", base + "api/names", "day=2025-01-04", false},
      // Refused at once: a malformed day, a wrong method or host.
      {"GET", base + "api/history", "day=2025-1-02", false},
      {"GET", base + "export.csv", "day=%zz", false},
      {"GET", base + "api/names", "day=2025-01-02x", false},
      {"POST", base + "api/names", "day=2025-01-02", false},
      {"GET", base + "api/names", "day=2025-01-02", false, "127.0.0.1:4321", "http://evil.example"},
      {"GET", base + "api/names/", "day=2025-01-02", false},
      {"POST", base + "api/days", "", false},
      {"HEAD", base + "api/days", "", false},
      {"GET", base + "api/days", "", false, "localhost:4321"},
      {"GET", base + "api/days", "", false, "127.0.0.1:4321", "http://evil.example"},
      {"GET", base + "api/days", "", true, "127.0.0.1:4321", "http://127.0.0.1:4321"},
      // The page, the figures, the stop and everything not a route.
      {"GET", base, "", false},
      {"GET", base + "api/state", "", false},
      {"POST", base + "stop", "", false},
      {"GET", base + "API/DAYS", "", false},
      {"GET", base + "api/days/", "", false},
      {"GET", base + "./api/days", "", false},
      // Outside the secret path.
      {"GET", "/api/days", "", false},
      {"GET", base.substr(0, base.size() - 1), "", false},
      {"GET", "/0102030405060708090a0b0c0d0e0f10111213141516171f/api/days", "", false},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.path = c.path;
    r.rawQuery = c.query;
    r.host = c.host;
    if (!c.origin.empty()) r.origins.push_back(c.origin);
    EXPECT_EQ(isSlowRequest(context, r), c.slow) << c.method << " " << c.path << "?" << c.query;
  }

  // Once the day has changed, the day that was today is a stored one.
  rig.clock.advance(std::chrono::hours(24));
  rig.monitor->rollover();
  HttpRequest yesterday;
  yesterday.method = "GET";
  yesterday.path = base + "api/history";
  yesterday.rawQuery = "day=2025-01-04";
  yesterday.host = context.listenAddress;
  EXPECT_TRUE(isSlowRequest(context, yesterday));
  yesterday.path = base + "api/names";
  EXPECT_TRUE(isSlowRequest(context, yesterday));
}

}  // namespace
}  // namespace fm::test
