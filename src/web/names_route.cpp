#include "web/names_route.h"

#include <string>

#include "core/day_names.h"
#include "core/file_io.h"
#include "core/file_stamp.h"
#include "core/monitor.h"
#include "web/day_pattern.h"
#include "web/url_path.h"

namespace fm {

namespace {

constexpr std::string_view kNames = "api/names";

void writeNames(HttpResponse& response, const std::string& day, const DayNames& names) {
  response.status = 200;
  response.set("Content-Type", "application/json");
  response.body = encodeNames(day, names);
  response.body += '\n';
}

}  // namespace

bool isNamesRoute(std::string_view subPath) { return subPath == kNames; }

void answerNamesRoute(const HandlerContext& context, const HttpRequest& request,
                      HttpResponse& response) {
  Monitor& monitor = *context.monitor;
  const std::string day = queryValue(request.rawQuery, "day").value_or("");
  if (day.empty() || day == monitor.day()) {
    // Should the day turn meanwhile, the copy is of the new day and says so.
    Monitor::DayNamesCopy live = monitor.names();
    writeNames(response, live.day, live.names);
    return;
  }
  if (!isDayText(day)) {
    makeError(response, 400, "Invalid date");
    return;
  }
  // Read afresh each time: the page asks for a stored day's names only now
  // and then.
  const std::string path = joinPath(context.dataFolder, namesFileName(day));
  auto stamp = stampFile(path);
  if (stamp.ok() && !stamp.value()) {
    writeNames(response, day, DayNames());  // a day on which no name was seen
    return;
  }
  // Whatever is not a regular file is refused unread: a pipe would block.
  auto read = stamp.ok() ? readStampedFile(path) : Result<StampedContent>(stamp.error());
  std::string fileDay;
  auto decoded =
      read.ok() ? decodeNames(read.value().content, fileDay) : Result<DayNames>(read.error());
  if (!decoded.ok()) {
    makeError(response, 500, "Invalid names");
    return;
  }
  // Under the asked day, which got here with the day pattern: the file's own
  // "day" is whatever its writer put there. Names that are not host names
  // were dropped by the decoding.
  writeNames(response, day, decoded.value());
}

}  // namespace fm
