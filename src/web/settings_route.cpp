/*
 * Serves the alert settings and the recent alerts as JSON from the AlertBook in the context. A
 * POST passes the method, size and content type checks before its body is decoded, and only
 * decoded settings reach the book. Both answer functions dereference context.alerts, so the caller
 * must have checked it, as handleRequest does.
 */
#include "web/settings_route.h"

#include "core/alert_book.h"
#include "core/alert_settings.h"

namespace fm {

namespace {

constexpr std::string_view kSettings = "api/settings";
constexpr std::string_view kAlerts = "api/alerts";

// Folds ASCII letters only, whatever the locale, which is enough for the media type and charset
// names compared here.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isSettingsRoute(std::string_view subPath) { return subPath == kSettings; }
bool isAlertsRoute(std::string_view subPath) { return subPath == kAlerts; }

// Application/JSON; charset="UTF-8" passes. A second parameter fails, since it becomes part of the
// charset value: "utf-8; a=b" is not "utf-8". A bare trailing semicolon fails too, for want of an
// '='.
bool isJsonContentType(std::string_view contentType) {
  size_t semicolon = contentType.find(';');
  if (!sameText(trim(contentType.substr(0, semicolon)), "application/json")) return false;
  if (semicolon == std::string_view::npos) return true;
  std::string_view parameter = trim(contentType.substr(semicolon + 1));
  size_t equals = parameter.find('=');
  if (equals == std::string_view::npos || !sameText(trim(parameter.substr(0, equals)), "charset"))
    return false;
  std::string_view value = trim(parameter.substr(equals + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return sameText(value, "utf-8");
}

void answerSettingsRoute(const HandlerContext& context, const HttpRequest& request,
                         HttpResponse& response) {
  AlertBook& book = *context.alerts;
  if (request.method == "GET") {
    makeJson(response, settingsJson(book.settings()));
    return;
  }
  if (request.method != "POST") {
    makeError(response, 405, "GET or POST required");
    response.set("Allow", "GET, POST");
    return;
  }
  // isSlowRequest makes the same size and type checks, so a POST refused by them is answered on
  // the serving thread.
  if (request.body.size() > kSettingsBodyBytes) {
    makeError(response, 413, "Request Entity Too Large");
    return;
  }
  if (!isJsonContentType(request.contentType)) {
    makeError(response, 415, "Unsupported Media Type");
    return;
  }
  Result<AlertSettings> settings = decodeSettingsBody(request.body);
  if (!settings) {
    makeError(response, 400, settings.text());
    return;
  }
  if (Status replaced = book.replace(settings.value()); !replaced) {
    makeError(response, 500, "保存提醒设置失败：" + replaced.text());
    return;
  }
  // The answer is made from the decoded settings, and only after replace has succeeded.
  makeJson(response, settingsJson(settings.value()));
}

void answerAlertsRoute(const HandlerContext& context, HttpResponse& response) {
  makeJson(response, alertsJson(context.alerts->recent()));
}

}  // namespace fm
