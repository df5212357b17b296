// The traffic of the current month before today, from the stored day files,
// for the monthly quota.
#pragma once

#include <string>

#include "core/records.h"
#include "web/range_cache.h"

namespace fm {

// Upload and download of the stored days from the first of today's month up
// to the day before today. Files are decoded once and then only stamped
// (see RangeCache); a day without a file, or whose file cannot be used,
// counts as 0. today is a day text; another text gives nothing.
Bytes monthBeforeToday(RangeCache& cache, const std::string& folder, const std::string& today);

}  // namespace fm
