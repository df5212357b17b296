#include "app/program.h"

int main() {
  // Both kept to the end of the process: a capture task that a hung driver
  // call holds past the stop may still reach the clock and the platform.
  fm::SystemClock& clock = *new fm::SystemClock();
  fm::Platform& platform = *fm::makeSystemPlatform().release();
  return fm::runProgram(platform, clock);
}
