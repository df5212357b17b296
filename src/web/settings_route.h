// "api/settings" (GET answers the alert settings, POST replaces them) and
// "api/alerts" (the recent alerts, newest last).
#pragma once

#include <cstddef>
#include <string_view>

#include "web/http_message.h"
#include "web/request_handler.h"

namespace fm {

// A POST body larger than this is refused with 413.
inline constexpr size_t kSettingsBodyBytes = 4 * 1024;

bool isSettingsRoute(std::string_view subPath);
bool isAlertsRoute(std::string_view subPath);

// application/json, with no parameter but an optional charset=utf-8.
bool isJsonContentType(std::string_view contentType);

// For a request that passed the Host and Origin guards, of any method.
void answerSettingsRoute(const HandlerContext& context, const HttpRequest& request,
                         HttpResponse& response);
// For a GET that passed them.
void answerAlertsRoute(const HandlerContext& context, HttpResponse& response);

}  // namespace fm
