// The main task's loop: once a second the change of day, the sample and the
// alerts, a save every 15th tick; on a stop request the orderly shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/monitor.h"
#include "core/quit_queue.h"
#include "platform/platform.h"

namespace fm {

class WebService;

struct TickLoopParts {
  Monitor& monitor;
  QuitQueue& quit;
  StopCapture stopCapture;  // empty when capture did not start
  WebService* server = nullptr;
  std::function<void(const std::string&)> message;
  std::chrono::steady_clock::duration period = std::chrono::seconds(1);
  // Run on every tick after the sample (the alerts); may be empty.
  std::function<void()> everyTick = nullptr;
};

inline constexpr int kTicksPerSave = 15;

// Returns after the shutdown: capture stopped, last save, server closed.
void runTickLoop(TickLoopParts parts);

}  // namespace fm
