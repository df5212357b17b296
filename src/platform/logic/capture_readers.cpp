#include "platform/logic/capture_readers.h"

namespace fm {

void endReader(Monitor& monitor, DoneSignal& done, const char* prefix,
               const std::string& errorText) {
  if (done.closed()) return;
  monitor.error(std::string(prefix) + errorText);
  monitor.captureBroken();
  monitor.setStatus(kStatusBroken);
}

void reseedLoop(DoneSignal& done, TaskCounter& running, const std::function<void()>& seedOnce,
                std::chrono::steady_clock::duration period) {
  FinishedOnExit finished(running);
  auto next = std::chrono::steady_clock::now() + period;
  while (!done.waitUntil(next)) {
    seedOnce();
    // A slow round delays the next one instead of letting rounds pile up.
    auto now = std::chrono::steady_clock::now();
    next += period;
    if (next <= now) next = now + period;
  }
}

}  // namespace fm
