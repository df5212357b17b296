/*
 * Keeps headers in a list searched from the front, with one name comparison behind setting,
 * removing and finding, and builds the JSON and error answers on top.
 */
#include "web/http_message.h"

#include <algorithm>

namespace fm {

namespace {

// Folds only ASCII letters, whatever the locale. Comparing sizes first keeps std::equal from
// reading past the end of b.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

void HttpResponse::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (sameName(n, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void HttpResponse::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
}

// The pointer leads into the header list, so removing or appending a header can invalidate it.
const std::string* HttpResponse::find(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return &v;
  }
  return nullptr;
}

void makeJson(HttpResponse& response, std::string json) {
  response.status = 200;
  response.set("Content-Type", "application/json");
  response.body = std::move(json);
  response.body += '\n';
}

// Headers not touched here, afterWrite and trusted keep their earlier values.
void makeError(HttpResponse& response, int status, std::string_view text) {
  response.status = status;
  response.remove("Content-Length");
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body.assign(text);
  response.body += '\n';
}

}  // namespace fm
