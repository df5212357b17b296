#include "app/program.h"

#include <memory>

#include "app/tick_loop.h"
#include "core/quit_queue.h"
#include "web/web_service.h"

namespace fm {
namespace {

// The Monitor and the stop queue live until the process ends: server and
// interrupt threads may still reach them while the process exits. Made only
// here, so the leak check of the sanitizer runs can name these two alone
// (scripts/sanitize-leaks.supp).
Monitor& newLifelongMonitor(std::string dir, Clock& clock) {
  return *Monitor::newMonitor(std::move(dir), clock).release();
}

QuitQueue& newLifelongQuitQueue() { return *new QuitQueue(); }

}  // namespace

int runProgram(Platform& platform, Clock& clock) {
  if (!platform.prepare()) return 0;

  std::string dir = platform.dataFolder();
  Monitor& monitor = newLifelongMonitor(dir, clock);
  QuitQueue& quit = newLifelongQuitQueue();

  StopCapture stopCapture;
  if (Result<StopCapture> started = platform.startCapture(monitor); started) {
    stopCapture = std::move(started.value());
  } else {
    monitor.error(started.text());
    monitor.setStatus(kStatusNoCapture);
  }

  Result<std::unique_ptr<WebService>> web = WebService::open(
      [&platform](uint8_t* out, size_t count) { return platform.randomBytes(out, count); });
  if (!web) {
    if (stopCapture) (void)stopCapture();
    platform.message(web.text());
    return 0;
  }
  WebService& server = *web.value();

  platform.onInterrupt([&quit] { quit.put(); });
  server.start(monitor, quit, dir);
  platform.openBrowser(server.url());
  platform.writeOutputLine("云帆灯塔： " + server.url());

  runTickLoop(TickLoopParts{monitor, quit, std::move(stopCapture), &server,
                            [&platform](const std::string& text) { platform.message(text); }});
  return 0;
}

}  // namespace fm
