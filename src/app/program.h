// The program entry's start-up order, the same on every system.
#pragma once

#include "core/clock.h"
#include "platform/platform.h"

namespace fm {

// Runs start-up and the tick loop; returns the exit status (0 on every
// orderly ending).
int runProgram(Platform& platform, Clock& clock);

}  // namespace fm
