// The request and answer as the handler sees them: plain values, so that the
// handler and router build and test without the HTTP library.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fm {

struct HttpRequest {
  std::string method;                // exactly as sent, e.g. "GET"
  std::string path;                  // the decoded URL path
  std::string rawQuery;              // the part after "?", still encoded
  std::string host;                  // the Host header (or the authority of an absolute target)
  std::vector<std::string> origins;  // every Origin header, in order
  // The Content-Type header as sent; several are joined with ", ", as HTTP
  // combines repeated fields, so that no single one of them is taken alone.
  std::string contentType;
  std::string body;  // within the server's body limit
};

struct HttpResponse {
  int status = 200;
  // In the order they were first set; names compared without letter case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Runs once the answer has been written (or the write has failed).
  std::function<void()> afterWrite;
  // The request showed that it comes from the page (it carried the access
  // token). From then on its connection is the last to give way when the
  // server is full, so that clients without the token cannot push the page
  // out, and its answers take the turns shared by all such connections
  // (ServerLimits::trustedSpacing).
  bool trusted = false;

  // Replaces the value of a header already set, else appends it.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The header's value, or nullptr.
  const std::string* find(std::string_view name) const;
};

// Turns the answer into the error form: the text as a plain-text body with
// one line feed, labelled and marked nosniff, without an earlier length.
void makeError(HttpResponse& response, int status, std::string_view text);

// Turns the answer into a JSON answer: 200, labelled, the text with one line
// feed.
void makeJson(HttpResponse& response, std::string json);

}  // namespace fm
