/*
 * Checks the conversions between UTF-8 and UTF-16 on fixed pairs and against the system's own
 * converter. Malformed input in either direction is expected to give U+FFFD while the valid text
 * around it survives.
 */
#include "core/os/windows/utf16.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace fm {
namespace {

TEST(Utf16, ConvertsBothWays) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"C:\\Users\\a\\AppData\\Local", L"C:\\Users\\a\\AppData\\Local"},
      {"云帆灯塔", L"\u4e91\u5e06\u706f\u5854"},
      {"\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
      {"\xC3\xA9\xE2\x80\xA8", L"\u00e9\u2028"},
  };
  // The fourth pair needs surrogates: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give
  // D83D and lower ten DE00.
  for (const Case& c : cases) {
    EXPECT_EQ(toUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(fromUtf16(c.utf16), c.utf8) << c.utf8;
  }
}

TEST(Utf16, AgreesWithTheSystemOnValidText) {
  const std::string text = "历史 \xF0\x9F\x98\x80 é ~";
  wchar_t buf[64];
  // The explicit length keeps the terminator out of n, and the flag makes malformed input fail
  // instead of being replaced.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                    buf, 64);
  ASSERT_GT(n, 0);
  EXPECT_EQ(toUtf16(text), std::wstring(buf, size_t(n)));
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::wstring utf16;
    std::string utf8;
  } cases[] = {
      {std::wstring{wchar_t(0xD800)}, r},
      {std::wstring{wchar_t(0xDC00)}, r},
      {std::wstring{wchar_t(0xD800), L'a'}, r + "a"},
      {std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, r + r},
      {std::wstring{wchar_t(0xD800), wchar_t(0xD83D), wchar_t(0xDE00)}, r + "\xF0\x9F\x98\x80"},
  };
  // In the last case D800 is not followed by a low surrogate, so it is replaced alone and D83D
  // DE00 still decodes as a pair.
  for (const Case& c : cases) EXPECT_EQ(fromUtf16(c.utf16), c.utf8);
}

TEST(Utf16, MalformedUtf8BecomesReplacementCharacters) {
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(toUtf16("a\xFF" "b"), L"a\ufffdb");
  // An encoded surrogate gives one replacement for each of its three bytes, while the cut-off
  // sequence below gives one in all.
  EXPECT_EQ(toUtf16("\xED\xA0\x80"), L"\ufffd\ufffd\ufffd");
  EXPECT_EQ(toUtf16("\xE4\xB8"), L"\ufffd");
}

}  // namespace
}  // namespace fm
