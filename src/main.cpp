#include "app/program.h"

int main() {
  fm::SystemClock clock;
  auto platform = fm::makeSystemPlatform();
  return fm::runProgram(*platform, clock);
}
