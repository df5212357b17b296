#include "platform/windows/message_box.h"

#include <windows.h>

#include "core/os/windows/utf16.h"

namespace fm {

void showMessageBox(const std::string& text) {
  std::wstring caption = toUtf16(kMessageCaption);
  // A text holding a zero character cannot be passed; an empty box shows.
  bool convertible = text.find('\0') == std::string::npos;
  std::wstring body = convertible ? toUtf16(text) : std::wstring();
  MessageBoxW(nullptr, convertible ? body.c_str() : nullptr, caption.c_str(), MB_ICONERROR);
}

}  // namespace fm
