// The dashboard address as the running instance leaves it for a second
// start: the URL and a line feed, nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fm {

// The text written for url.
std::string dashboardAddressText(const std::string& url);

// The URL of such a text, only if it is a dashboard address this program
// makes ("http://127.0.0.1:PORT/TOKEN/", the token lower-case hex): a second
// start opens it in the browser, so nothing else may pass.
std::optional<std::string> parseDashboardAddress(std::string_view text);

}  // namespace fm
