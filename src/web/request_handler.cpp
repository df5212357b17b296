/*
 * Turns a request under basePath into a response, picking the route by the text after the prefix.
 * handleRequest sets the shared headers, applies the Host and Origin guards, then tries "stop" and
 * the settings route, which accept POST, before it limits the rest to GET. Simple answers are
 * built here and the others are left to the route functions, which fill the same response. The
 * quit request is held back in afterWrite instead of being made at once.
 */
#include "web/request_handler.h"

#include "core/day_file.h"
#include "core/monitor.h"
#include "core/quit_queue.h"
#include "web/csv_export.h"
#include "web/dashboard_page.h"
#include "web/day_resolution.h"
#include "web/days_list.h"
#include "web/names_route.h"
#include "web/range_cache.h"
#include "web/range_routes.h"
#include "web/settings_route.h"
#include "web/url_path.h"

namespace fm {

namespace {

// Neither script-src nor style-src lists 'self', so the page can use only inline scripts and
// styles; a separate file, even from this server, would be blocked.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'";

void writeState(HttpResponse& response, const State& state) {
  auto json = encodeState(state);
  if (!json.ok()) {
    makeError(response, 500, json.text());
    return;
  }
  makeJson(response, std::move(json.value()));
}

// day is the one the request resolved to, never the file's own "day": that
// text comes from whoever wrote the file and would go into a header as is.
void writeCsv(HttpResponse& response, const State& state, std::string_view day) {
  response.status = 200;
  response.set("Content-Type", "text/csv; charset=utf-8");
  response.set("Content-Disposition", "attachment; filename=\"" + csvFileName(day) + "\"");
  response.body.clear();
  writeCsvExport(state, [&](std::string_view bytes) { response.body.append(bytes); });
}

}  // namespace

std::shared_ptr<RangeCache> newRangeCache() { return std::make_shared<RangeCache>(); }

bool passesHostAndOrigin(const HandlerContext& context, const HttpRequest& request) {
  if (request.host != context.listenAddress) return false;
  const std::string allowedOrigin = "http://" + context.listenAddress;
  // A request with no Origin, or an empty one, passes; a single foreign value among several is
  // enough to refuse it.
  for (const std::string& origin : request.origins) {
    if (!origin.empty() && origin != allowedOrigin) return false;
  }
  return true;
}

HttpResponse handleRequest(const HandlerContext& context, const HttpRequest& request) {
  HttpResponse response;
  // Set before the first return, so refusals carry these headers too.
  response.set("Cache-Control", "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy", kContentSecurityPolicy);

  if (!passesHostAndOrigin(context, request)) {
    makeError(response, 403, "Forbidden");
    return response;
  }

  std::string_view sub(request.path);
  // min keeps remove_prefix within the text for a short path. The prefix itself is not compared
  // here: routeRequest has done that.
  sub.remove_prefix(std::min(sub.size(), context.basePath.size()));

  if (sub == "stop") {
    if (request.method != "POST") {
      makeError(response, 405, "POST required");
      return response;
    }
    // No Content-Type here: the server labels the two bytes as plain text.
    response.body = "ok";
    // The callback can run after this function has returned, so it copies the pointer instead of
    // holding a reference to context.
    QuitQueue* quit = context.quit;
    response.afterWrite = [quit] { quit->put(); };
    return response;
  }
  // Stands before the GET check because settings also take POST. Without alerts it falls through:
  // a GET ends in 404, any other method in 405.
  if (isSettingsRoute(sub) && context.alerts) {
    answerSettingsRoute(context, request, response);
    return response;
  }
  if (request.method != "GET") {
    makeError(response, 405, "GET required");
    return response;
  }

  Monitor& monitor = *context.monitor;
  if (sub.empty()) {
    response.set("Content-Type", "text/html; charset=utf-8");
    response.body.assign(dashboardPage());
  } else if (sub == "api/state") {
    writeState(response, monitor.snapshot());
  } else if (sub == "api/days") {
    makeJson(response, daysJson(listDays(context.dataFolder, monitor.snapshot().Day)));
  } else if (sub == "api/history" || sub == "export.csv") {
    // A missing day and an empty "day=" both become the empty text.
    std::string day = queryValue(request.rawQuery, "day").value_or("");
    ResolvedDay resolved = resolveDay(monitor, context.dataFolder, day);
    if (resolved.status != 200) {
      makeError(response, resolved.status, resolved.refusal);
    } else if (sub == "api/history") {
      writeState(response, resolved.state);
    } else {
      // No day asks for today, whose text comes from the clock; any other
      // day that got this far is today's or has the day pattern.
      writeCsv(response, resolved.state, day.empty() ? resolved.state.Day : day);
    }
  } else if (isNamesRoute(sub)) {
    answerNamesRoute(context, request, response);
  } else if (isRangeRoute(sub)) {
    answerRangeRoute(context, sub, request, response);
  } else if (isAlertsRoute(sub) && context.alerts) {
    answerAlertsRoute(context, response);
  } else {
    makeError(response, 404, "404 page not found");
  }
  return response;
}

}  // namespace fm
