// The server's single route: the basePath subtree goes to handleRequest;
// unclean paths are redirected and everything outside is not found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http_message.h"
#include "web/request_handler.h"

namespace fm {

HttpResponse routeRequest(const HandlerContext& context, const HttpRequest& request);

// What follows basePath in a path of its subtree, or nothing for any other
// path. The secret part is compared in constant time.
std::optional<std::string_view> subPathOf(const std::string& basePath, std::string_view path);

}  // namespace fm
