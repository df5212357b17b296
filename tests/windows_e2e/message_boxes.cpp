/*
 * Finds another process's message box by polling the top-level windows, reads its text and presses
 * OK. Each poll hands one Search to visit through EnumWindows, and visit leaves the matching
 * window in it.
 */
#include "message_boxes.h"

#include "core/os/windows/utf16.h"

namespace fm::e2e {

namespace {

struct Search {
  DWORD pid;
  std::wstring caption;
  HWND found = nullptr;
};

BOOL CALLBACK visit(HWND window, LPARAM param) {
  Search& s = *reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != s.pid) return TRUE;
  wchar_t title[256];
  int n = GetWindowTextW(window, title, 256);
  if (std::wstring(title, n) != s.caption) return TRUE;
  s.found = window;
  // FALSE ends the enumeration, so the first match is kept.
  return FALSE;
}

// The static control that holds a message box's text.
constexpr int kMessageTextId = 0xFFFF;

}  // namespace

std::optional<std::string> answerMessageBox(HANDLE process, DWORD pid, const std::string& caption,
                                            std::chrono::milliseconds limit) {
  Search s{pid, toUtf16(caption)};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
    if (s.found) {
      wchar_t text[1024];
      int n = GetDlgItemTextW(s.found, kMessageTextId, text, 1024);
      // Posted after the text is read, because OK closes the box; posting does not wait for the
      // other process to handle it.
      PostMessageW(s.found, WM_COMMAND, IDOK, 0);
      return fromUtf16(text, size_t(n));
    }
    // This wait is also the pause of up to 100 ms between polls, cut short when the process ends.
    if (WaitForSingleObject(process, 100) == WAIT_OBJECT_0) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace fm::e2e
