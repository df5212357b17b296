// The answers under the secret path: pure, request in and answer out.
#pragma once

#include <memory>
#include <string>

#include "web/http_message.h"

namespace fm {

class AlertBook;
class Monitor;
class QuitQueue;
class RangeCache;
// A fresh cache of stored days for the range routes.
std::shared_ptr<RangeCache> newRangeCache();

// What handleRequest is bound to for the whole run.
struct HandlerContext {
  std::string listenAddress;  // e.g. 127.0.0.1:51234, the only accepted Host
  std::string basePath;       // "/" + token + "/"
  QuitQueue* quit = nullptr;
  Monitor* monitor = nullptr;
  std::string dataFolder;  // the day files
  // What the range routes keep of stored days, for the whole run.
  std::shared_ptr<RangeCache> ranges = newRangeCache();
  // The alert settings and recent alerts; without them their two routes
  // are not found.
  std::shared_ptr<AlertBook> alerts;
};

// The Host and Origin guards: the request names this server and comes from
// no other page. handleRequest refuses what fails them with 403.
bool passesHostAndOrigin(const HandlerContext& context, const HttpRequest& request);

// Answers a request whose path lies under basePath: the security headers,
// the Host and Origin guards, the method rules, the six routes, the day's
// names, the routes over ranges of days, and the alert settings and alerts.
HttpResponse handleRequest(const HandlerContext& context, const HttpRequest& request);

}  // namespace fm
