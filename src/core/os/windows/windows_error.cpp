/*
 * Looks up the message for a Windows error code, trying US English, then the system's default
 * language, then falling back to the bare number.
 */
#include "core/os/windows/windows_error.h"

#include <windows.h>

#include "core/os/windows/utf16.h"

namespace fm {

namespace {

bool systemMessage(DWORD code, DWORD language, std::string& text) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores the address of its own buffer here, hence
  // the cast below; LocalFree must release it.
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                         FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return false;
  text = fromUtf16(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A message of nothing but line breaks counts as none, so the caller tries its next choice.
  return !text.empty();
}

}  // namespace

std::string windowsErrorText(unsigned long code) {
  std::string text;
  if (systemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text)) return text;
  if (systemMessage(code, 0, text)) return text;
  return "winapi error #" + std::to_string(code);
}

}  // namespace fm
