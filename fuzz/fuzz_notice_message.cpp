// The notices the desktop notifier's child reads from the program, and the
// texts the program makes them of (program names come from any process).
//
// Input: the datagram's bytes; also, split at its first byte's value, a
// title and a text of any bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "fuzz_check.h"
#include "platform/linux/notice_message.h"

namespace {

// Valid UTF-8 without NUL: every character reads back as itself.
bool busClean(std::string_view text) {
  std::string again;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = fm::nextUtf8(text, pos);
    if (c == 0) return false;
    fm::appendUtf8(again, c);
  }
  return again == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto parts = fm::readNoticeMessage(bytes)) {
    FM_FUZZ_CHECK(fm::noticeMessage(parts->title, parts->text) == bytes);
    FM_FUZZ_CHECK(busClean(parts->title) && busClean(parts->text));
  }
  if (size == 0) return 0;
  size_t split = std::min<size_t>(data[0], size - 1);
  std::string_view title = bytes.substr(1, split), text = bytes.substr(1 + split);
  std::string made = fm::noticeMessage(title, text);
  FM_FUZZ_CHECK(made.size() <= fm::kNoticeMessageLimit);
  auto back = fm::readNoticeMessage(made);
  FM_FUZZ_CHECK(back.has_value());
  FM_FUZZ_CHECK(back->title == fm::busText(title) && back->text == fm::busText(text));
  FM_FUZZ_CHECK(busClean(back->title) && busClean(back->text));
  FM_FUZZ_CHECK(back->title.size() <= fm::kNoticePartLimit &&
                back->text.size() <= fm::kNoticePartLimit);
  FM_FUZZ_CHECK(fm::busText(back->text) == back->text);  // once is enough
  // Clean text short enough passes whole.
  if (busClean(text) && text.size() <= fm::kNoticePartLimit) FM_FUZZ_CHECK(back->text == text);
  return 0;
}
