/*
 * Checks that known codes give the system's message with its line ending removed, and that a code
 * without one gives a numbered text.
 */
#include "core/os/windows/windows_error.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace fm {
namespace {

TEST(WindowsError, SystemMessageWithoutTrailingLineBreaks) {
  for (unsigned long code : {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION}) {
    const std::string text = windowsErrorText(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << text;
    EXPECT_NE(text.back(), '\r') << text;
    EXPECT_EQ(text.find("winapi error"), std::string::npos) << text;
  }
}

TEST(WindowsError, CodeWithoutAMessageIsNamedByNumber) {
  // The number is printed in decimal: 0x2000ABCD is 536914893. Bit 29 is reserved for application
  // codes, so the system has no message for it.
  EXPECT_EQ(windowsErrorText(0x2000ABCDul), "winapi error #536914893");
}

}  // namespace
}  // namespace fm
