// The browser of the end-to-end runs: registered as the handler of http
// links in their Wine prefix, it writes each link it is asked to open as a
// line of the file that FM_BROWSER_LOG names (inherited from the program
// that asked), and ends. Without the variable it does nothing.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "core/os/windows/utf16.h"

int main() {
  wchar_t logPath[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"FM_BROWSER_LOG", logPath, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args) return 1;
  std::string line;
  for (int i = 1; i < count; ++i)
    line += (i > 1 ? " " : "") + fm::fromUtf16(args[i], wcslen(args[i]));
  line += "\n";
  LocalFree(args);
  // Appends whole lines even when two starts write at once.
  HANDLE log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  BOOL ok = WriteFile(log, line.data(), DWORD(line.size()), &written, nullptr);
  CloseHandle(log);
  return ok ? 0 : 1;
}
