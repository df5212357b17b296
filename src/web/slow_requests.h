// Which requests are slow work: reading day files, listing the data folder,
// adding up days, writing new settings. The server answers these on its
// worker threads and every other request (the page, "api/state", "stop",
// every refusal) on its serving thread, so that no answer waits behind a
// slow disk.
#pragma once

#include "web/http_message.h"
#include "web/request_handler.h"

namespace fm {

// Quick by itself: it reads the request and the Monitor's current day only.
bool isSlowRequest(const HandlerContext& context, const HttpRequest& request);

}  // namespace fm
