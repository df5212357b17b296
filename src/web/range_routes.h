// The routes over ranges of days under basePath: "api/range",
// "api/range/program" and "export-range.csv". They read and decode files,
// so they belong with the slow routes.
#pragma once

#include <string_view>

#include "web/http_message.h"
#include "web/request_handler.h"

namespace fm {

bool isRangeRoute(std::string_view subPath);

// Answers a GET of one of them that has passed the guards: 400 in the error
// form for a query that names no valid range ("Invalid date", "Invalid
// range", "Range too long") or, for a program, neither or both of "path"
// and "name" ("Invalid program").
void answerRangeRoute(const HandlerContext& context, std::string_view subPath,
                      const HttpRequest& request, HttpResponse& response);

}  // namespace fm
