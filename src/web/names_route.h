// The route "api/names" under basePath: the names read from the traffic for
// one day, in the names file's own form.
#pragma once

#include <string_view>

#include "web/http_message.h"
#include "web/request_handler.h"

namespace fm {

bool isNamesRoute(std::string_view subPath);

// Answers a GET that has passed the guards. The "day" query is resolved as
// for "api/history": none or today's gives the live names; another day text
// its names file, or no names when it has none; 400 "Invalid date" for a
// malformed day and 500 "Invalid names" for a file that cannot be read or
// decoded.
void answerNamesRoute(const HandlerContext& context, const HttpRequest& request,
                      HttpResponse& response);

}  // namespace fm
