// Moving an unusable file out of the way, so that the next write does not
// replace what it held and the user can still look at it.
#pragma once

#include <string>

#include "clock.h"
#include "result.h"

namespace fm {

// Renames path to path + ".corrupt-" and the local time's digits
// (YYYYMMDDHHMMSS), with "-2", "-3", ... when that name is taken; never
// replaces a file. Returns the new path.
Result<std::string> setFileAside(const std::string& path, const CivilTime& now);

}  // namespace fm
