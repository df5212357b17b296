/*
 * Tries the live snapshot first and the stored file second; each failing step returns at once,
 * leaving the state default-constructed.
 */
#include "web/day_resolution.h"

#include "core/day_file.h"
#include "core/file_io.h"
#include "web/day_pattern.h"

namespace fm {

ResolvedDay resolveDay(Monitor& monitor, const std::string& dataFolder, std::string_view day) {
  ResolvedDay out;
  // Taken once, so the day compared and the figures returned belong to the same moment.
  State live = monitor.snapshot();
  if (day.empty() || day == live.Day) {
    out.state = std::move(live);
    return out;
  }
  // Checked before the path is built: rejected text never reaches a file name.
  if (!isDayText(day)) {
    out.status = 400;
    out.refusal = "Invalid date";
    return out;
  }
  auto content = readWholeFile(joinPath(dataFolder, dayFileName(std::string(day))));
  if (!content.ok()) {
    out.status = 404;
    out.refusal = "No history";
    return out;
  }
  auto decoded = decodeState(content.value());
  if (!decoded.ok()) {
    out.status = 500;
    out.refusal = "Invalid history";
    return out;
  }
  out.state = std::move(decoded.value());
  return out;
}

}  // namespace fm
