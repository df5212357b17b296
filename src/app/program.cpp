#include "app/program.h"

#include <memory>

#include "app/alert_step.h"
#include "app/tick_loop.h"
#include "core/alert_book.h"
#include "core/quit_queue.h"
#include "web/request_handler.h"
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

// The way back reaches the program as the page does: the same browser start,
// the page's export link for today, the page's stop request.
WayBackActions wayBackActions(Platform& platform, Monitor& monitor, QuitQueue& quit,
                              const std::string& url) {
  WayBackActions actions;
  actions.dashboardUrl = url;
  actions.openDashboard = [&platform, url] { platform.openBrowser(url); };
  actions.openUrl = [&platform](const std::string& address) { platform.openBrowser(address); };
  actions.exportToday = [&platform, &monitor, url] {
    platform.openBrowser(url + "export.csv?day=" + monitor.day());
  };
  actions.stop = [&quit] { quit.put(); };
  actions.status = [&monitor] { return monitor.snapshot().Status; };
  return actions;
}

}  // namespace

int runProgram(Platform& platform, Clock& clock) {
  if (!platform.prepare()) return 0;

  std::string dir = platform.dataFolder();
  Monitor& monitor = newLifelongMonitor(dir, clock);
  QuitQueue& quit = newLifelongQuitQueue();
  AlertBook::Opened alerts = AlertBook::open(dir, clock);
  if (!alerts.problem.empty()) monitor.error(alerts.problem);
  // One cache of stored days for the range routes and the monthly quota.
  std::shared_ptr<RangeCache> ranges = newRangeCache();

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
  server.start(monitor, quit, dir, WebShared{alerts.book, ranges});
  // Offered once the page serves, so that a second start never finds an
  // address that does not answer yet; taken down when the run has ended.
  Result<std::unique_ptr<WayBack>> wayBack =
      platform.offerWayBack(wayBackActions(platform, monitor, quit, server.url()));
  if (!wayBack) monitor.error(wayBack.text());
  platform.openBrowser(server.url());
  platform.writeOutputLine("云帆灯塔： " + server.url());

  TickLoopParts parts{monitor, quit, std::move(stopCapture), &server,
                      [&platform](const std::string& text) { platform.message(text); }};
  parts.everyTick = AlertStep(monitor, *alerts.book, *ranges, dir, server.url(),
                              wayBack ? wayBack.value().get() : nullptr);
  runTickLoop(std::move(parts));
  return 0;
}

}  // namespace fm
