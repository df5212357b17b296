/*
 * Decides whether a request reaches handleRequest. routeRequest first redirects a path that is not
 * in clean form, then basePath without its last slash, and answers 404 for what subPathOf does not
 * place under basePath. The order matters: the later comparisons and the handler take the path as
 * it stands, so it has to be clean by then.
 */
#include "web/router.h"

#include "web/access_token.h"
#include "web/url_path.h"

namespace fm {

namespace {

HttpResponse redirect(const std::string& path, const std::string& rawQuery) {
  HttpResponse response;
  response.status = 301;
  std::string location = escapePath(path);
  if (!rawQuery.empty()) location += "?" + rawQuery;
  response.set("Location", location);
  return response;
}

}  // namespace

HttpResponse routeRequest(const HandlerContext& context, const HttpRequest& request) {
  std::string clean = cleanPath(request.path);
  if (clean != request.path) return redirect(clean, request.rawQuery);

  // The path carries the secret: compare it without an early exit.
  const std::string& base = context.basePath;
  std::string_view path(request.path);
  // For basePath "/abc/" the path "/abc" has 4 + 1 = 5 characters and is sent on to "/abc/".
  if (path.size() + 1 == base.size() &&
      constantTimeEquals(path, std::string_view(base).substr(0, base.size() - 1))) {
    return redirect(base, request.rawQuery);
  }
  if (!subPathOf(base, path)) {
    HttpResponse response;
    makeError(response, 404, "404 page not found");
    return response;
  }
  HttpResponse response = handleRequest(context, request);
  response.trusted = true;  // it knew the token, whatever the handler answered
  return response;
}

// The result views the memory behind path, which must outlive it. For basePath itself it is an
// empty view, which is still a match and not nullopt.
std::optional<std::string_view> subPathOf(const std::string& basePath, std::string_view path) {
  if (path.size() < basePath.size() ||
      !constantTimeEquals(path.substr(0, basePath.size()), basePath)) {
    return std::nullopt;
  }
  return path.substr(basePath.size());
}

}  // namespace fm
