#include "platform/linux/notice_message.h"

#include <algorithm>

#include "core/utf8.h"

namespace fm {

std::string busText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = nextUtf8(text, pos);
    if (c == 0) c = kReplacementCharacter;  // a D-Bus string ends at NUL
    size_t before = out.size();
    appendUtf8(out, c);
    if (out.size() > limit) {
      out.resize(before);
      break;
    }
  }
  return out;
}

std::string noticeMessage(std::string_view title, std::string_view text) {
  std::string message = busText(title);
  message.push_back('\0');
  message += busText(text);
  return message;
}

std::optional<NoticeParts> readNoticeMessage(std::string_view message) {
  if (message.size() > kNoticeMessageLimit) return std::nullopt;
  size_t nul = message.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  NoticeParts parts{std::string(message.substr(0, nul)), std::string(message.substr(nul + 1))};
  // Only what noticeMessage makes: no second NUL, no malformed text, no
  // part beyond its limit.
  if (busText(parts.title) != parts.title || busText(parts.text) != parts.text) return std::nullopt;
  return parts;
}

}  // namespace fm
