// The server's single route: the basePath subtree goes to handleRequest;
// unclean paths are redirected and everything outside is not found.
#pragma once

#include "web/http_message.h"
#include "web/request_handler.h"

namespace fm {

HttpResponse routeRequest(const HandlerContext& context, const HttpRequest& request);

}  // namespace fm
