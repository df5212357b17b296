// One notice as it travels from the program to its desktop notifier: one
// datagram holding the title and the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fm {

// Each part is cut to this many bytes at a character boundary: a
// notification is a line or two, and the whole message must fit in one
// datagram the notifier reads at once.
inline constexpr size_t kNoticePartLimit = 4096;
inline constexpr size_t kNoticeMessageLimit = 2 * kNoticePartLimit + 1;

struct NoticeParts {
  std::string title;
  std::string text;
};

// The text as D-Bus takes it: valid UTF-8 without NUL (malformed bytes and
// NUL become U+FFFD), cut to at most limit bytes without splitting a
// character.
std::string busText(std::string_view text, size_t limit = kNoticePartLimit);

// title, a NUL, text; both made bus texts first.
std::string noticeMessage(std::string_view title, std::string_view text);

// The parts of a message made by noticeMessage; nothing for any other bytes.
std::optional<NoticeParts> readNoticeMessage(std::string_view message);

}  // namespace fm
