/*
 * Writes the dashboard URL as one line of text and reads it back strictly, checking line feed,
 * lead, port and token in turn.
 */
#include "platform/logic/dashboard_address.h"

#include <cstdint>

namespace fm {

namespace {

constexpr std::string_view kLead = "http://127.0.0.1:";
// Far more than the web service's token; a bound for what is read.
constexpr size_t kMaxToken = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string dashboardAddressText(const std::string& url) { return url + "\n"; }

std::optional<std::string> parseDashboardAddress(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;  // cut short while written
  std::string_view url = text.substr(0, text.size() - 1);
  if (!url.starts_with(kLead)) return std::nullopt;
  std::string_view rest = url.substr(kLead.size());

  // Stopping at five digits keeps port at 99999 or less, so it cannot overflow; a sixth digit
  // stays in rest and fails the slash test below.
  size_t digits = 0;
  uint32_t port = 0;
  while (digits < rest.size() && isDigit(rest[digits]) && digits < 5) {
    port = port * 10 + uint32_t(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || rest[0] == '0' || port > 65535) return std::nullopt;
  rest.remove_prefix(digits);

  // Three characters are the least that leave a token between two separate slashes: "//" is
  // refused, "/a/" passes.
  if (rest.size() < 3 || rest.front() != '/' || rest.back() != '/') return std::nullopt;
  std::string_view token = rest.substr(1, rest.size() - 2);
  if (token.size() > kMaxToken) return std::nullopt;
  for (char c : token)
    if (!isHex(c)) return std::nullopt;
  return std::string(url);
}

}  // namespace fm
