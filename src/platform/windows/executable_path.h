// The full path of the running executable, as Windows records it.
#pragma once

#include <string>

#include "core/result.h"

namespace fm {

// On failure the system's text for the error.
Result<std::string> runningExecutablePath();

}  // namespace fm
