#include "app/tick_loop.h"

#include "web/web_service.h"

namespace fm {

void runTickLoop(TickLoopParts parts) {
  using Steady = std::chrono::steady_clock;
  int64_t ticks = 0;
  Steady::time_point next = Steady::now() + parts.period;
  while (!parts.quit.takeUntil(next)) {
    parts.monitor.rollover();
    parts.monitor.sample();
    if (parts.everyTick) parts.everyTick();
    ++ticks;
    if (ticks % kTicksPerSave == 0) {
      if (Status saved = parts.monitor.save(); !saved) parts.monitor.error("保存历史失败：" + saved.text());
    }
    // Like a ticker with one slot: a slow tick lets at most one late tick
    // through at once and never piles them up.
    next += parts.period;
    Steady::time_point now = Steady::now();
    if (next <= now) next += (now - next) / parts.period * parts.period;
  }

  if (parts.stopCapture) (void)parts.stopCapture();
  if (Status saved = parts.monitor.save(); !saved && parts.message)
    parts.message("退出时保存数据失败：" + saved.text());
  if (parts.server) parts.server->close();
}

}  // namespace fm
