// What the application needs from the operating system, behind one interface.
// Each system has one implementation (makeSystemPlatform); tests use
// replacements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/monitor.h"
#include "core/result.h"

namespace fm {

// Stops a started capture; returns the error of unloading, which callers ignore.
using StopCapture = std::function<Status()>;

// What the user's way back to the running program does (the notification-area
// icon on Windows). Called on the platform's own threads, so none may wait
// for the tick loop.
struct WayBackActions {
  std::string dashboardUrl;
  std::function<void()> openDashboard;  // the same browser start as at start-up
  std::function<void(const std::string&)> openUrl;  // that browser start for another address
  std::function<void()> exportToday;    // opens today's CSV export
  std::function<void()> stop;           // the page's stop request: the final save runs
  std::function<std::string()> status;  // the current status line
};

// Something the user is told outside the page: a balloon of the icon on
// Windows, a desktop notification on Linux.
struct Notice {
  std::string title;
  std::string text;
  std::string openUrl;  // what a click on it opens, where the system allows one
};

// The way back while it is offered: the icon and its window on Windows, the
// dashboard address file for a second start on Linux. Its end takes it down.
// It is also where the running program can speak to the user outside the
// page.
class WayBack {
 public:
  virtual ~WayBack() = default;
  // Shows the notice without waiting for it to be shown; a system that
  // cannot reach the user drops it (the page still lists it).
  virtual void notify(const Notice& notice) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Elevation and single-instance checks; false when the program is to end
  // at once. Shows its own messages.
  virtual bool prepare() = 0;
  // The folder of the day files, worked out once at start.
  virtual std::string dataFolder() = 0;
  // Starts capture into the Monitor; on success the stop operation.
  virtual Result<StopCapture> startCapture(Monitor& monitor) = 0;
  // Fills out with bytes from the system's cryptographic random source.
  virtual Status randomBytes(uint8_t* out, size_t count) = 0;
  // Asks the system to open the URL in the user's browser; result ignored.
  virtual void openBrowser(const std::string& url) = 0;
  // The modal error box (or its equivalent); returns when it is closed.
  virtual void message(const std::string& text) = 0;
  // From now on the console interrupt calls deliver instead of ending the
  // process. deliver never blocks.
  virtual void onInterrupt(std::function<void()> deliver) = 0;
  // Writes one line to standard output; failures are ignored.
  virtual void writeOutputLine(const std::string& line) = 0;
  // Offers the way back to the dashboard until the result ends; a second
  // start (in prepare) finds it. A failure's text is the whole user message.
  virtual Result<std::unique_ptr<WayBack>> offerWayBack(WayBackActions actions) = 0;
};

std::unique_ptr<Platform> makeSystemPlatform();

}  // namespace fm
