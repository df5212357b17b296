// Which day's figures an "api/history" or "export.csv" request names.
#pragma once

#include <string>
#include <string_view>

#include "core/monitor.h"
#include "core/state.h"

namespace fm {

struct ResolvedDay {
  int status = 200;     // 200, or the refusal's status
  std::string refusal;  // the refusal's text when status is not 200
  State state;
};

// Empty or today's day: the live snapshot. Otherwise a day text whose
// stored file is decoded on its own: 400 "Invalid date", 404 "No history"
// or 500 "Invalid history" when that fails.
ResolvedDay resolveDay(Monitor& monitor, const std::string& dataFolder, std::string_view day);

}  // namespace fm
