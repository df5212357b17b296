#include "web/slow_requests.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/monitor.h"
#include "web/day_pattern.h"
#include "web/router.h"
#include "web/settings_route.h"
#include "web/url_path.h"

namespace fm {

namespace {

// Sub-paths whose every answer reads the data folder or adds up days. A new
// route of that kind is listed here, and nothing else is needed.
constexpr std::string_view kSlowRoutes[] = {"api/days", "api/range", "api/range/program",
                                            "export-range.csv"};

// Sub-paths that read a stored day's file unless "day" names today.
constexpr std::string_view kStoredDayRoutes[] = {"api/history", "export.csv", "api/names"};

bool listed(const auto& routes, std::string_view sub) {
  return std::find(std::begin(routes), std::end(routes), sub) != std::end(routes);
}

}  // namespace

bool isSlowRequest(const HandlerContext& context, const HttpRequest& request) {
  // Requests that will be refused are refused at once.
  if (!passesHostAndOrigin(context, request)) return false;
  std::optional<std::string_view> sub = subPathOf(context.basePath, request.path);
  if (!sub) return false;
  // New settings are written to the settings file with its flushes before
  // the answer; one that is refused anyway is refused at once.
  if (request.method == "POST") {
    return *sub == "api/settings" && context.alerts && request.body.size() <= kSettingsBodyBytes &&
           isJsonContentType(request.contentType);
  }
  if (request.method != "GET") return false;
  if (listed(kSlowRoutes, *sub)) return true;
  if (!listed(kStoredDayRoutes, *sub)) return false;
  // No day, or today's, is answered from a snapshot; a malformed one is
  // refused. Should the day change between here and the answer, the file
  // read on the serving thread is the one the change of day has just written.
  std::string day = queryValue(request.rawQuery, "day").value_or("");
  return isDayText(day) && day != context.monitor->day();
}

}  // namespace fm
