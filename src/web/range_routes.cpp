/*
 * Answers three routes from one parsed day range: the range as JSON, one program over the range as
 * JSON, and the range as a CSV download. The query is checked first, so a bad range is refused
 * before any figures are gathered. The summary functions do the gathering, from the monitor and
 * the cache of stored days.
 */
#include "web/range_routes.h"

#include <memory>

#include "core/programs.h"
#include "web/day_range.h"
#include "web/range_cache.h"
#include "web/range_csv.h"
#include "web/range_summary.h"
#include "web/url_path.h"

namespace fm {

namespace {

constexpr std::string_view kRange = "api/range";
constexpr std::string_view kProgram = "api/range/program";
constexpr std::string_view kExport = "export-range.csv";

}  // namespace

bool isRangeRoute(std::string_view subPath) {
  return subPath == kRange || subPath == kProgram || subPath == kExport;
}

void answerRangeRoute(const HandlerContext& context, std::string_view subPath,
                      const HttpRequest& request, HttpResponse& response) {
  const RangeQuery query = parseRangeQuery(request.rawQuery);
  if (query.status != 200) {
    makeError(response, query.status, query.refusal);
    return;
  }
  // Held for the whole answer, whatever becomes of the context meanwhile.
  const std::shared_ptr<RangeCache> cache = context.ranges;
  Monitor& monitor = *context.monitor;
  if (subPath == kProgram) {
    const std::string path = queryValue(request.rawQuery, "path").value_or("");
    const std::string name = queryValue(request.rawQuery, "name").value_or("");
    // Exactly one of the two must be given: both or neither is refused, and an empty value counts
    // as absent.
    if (path.empty() == name.empty()) {
      makeError(response, 400, "Invalid program");
      return;
    }
    const bool byPath = !path.empty();
    // Stored days are searched by group, so the path or name is first turned into one.
    const std::string group = byPath ? programGroupOfPath(path) : programGroupOfName(name);
    makeJson(response,
              programRangeJson(summarizeProgram(monitor, *cache, context.dataFolder, query.range,
                                                group, byPath, byPath ? path : name)));
    return;
  }
  // Both remaining routes use this one summary, so the JSON and the CSV are built from the same
  // kind of figures.
  const RangeSummary summary = summarizeRange(monitor, *cache, context.dataFolder, query.range);
  if (subPath == kRange) {
    makeJson(response, rangeJson(summary));
    return;
  }
  response.status = 200;
  response.set("Content-Type", "text/csv; charset=utf-8");
  response.set("Content-Disposition",
               "attachment; filename=\"" + rangeCsvFileName(summary.from, summary.to) + "\"");
  response.body.clear();
  writeRangeCsv(summary, [&](std::string_view bytes) { response.body.append(bytes); });
}

}  // namespace fm
