// The answers under the secret path: pure, request in and answer out.
#pragma once

#include <string>

#include "web/http_message.h"

namespace fm {

class Monitor;
class QuitQueue;

// What handleRequest is bound to for the whole run.
struct HandlerContext {
  std::string listenAddress;  // e.g. 127.0.0.1:51234, the only accepted Host
  std::string basePath;       // "/" + token + "/"
  QuitQueue* quit = nullptr;
  Monitor* monitor = nullptr;
  std::string dataFolder;  // the day files
};

// Answers a request whose path lies under basePath: the security headers,
// the Host and Origin guards, the method rules and the six routes.
HttpResponse handleRequest(const HandlerContext& context, const HttpRequest& request);

}  // namespace fm
