#include "platform/windows/executable_path.h"

#include <windows.h>

#include <vector>

#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"

namespace fm {

Result<std::string> runningExecutablePath() {
  // Long paths do not fit MAX_PATH; a full buffer means the path was cut.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::vector<wchar_t> buffer(size);
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return Error{windowsErrorText(GetLastError())};
    if (n < size) return fromUtf16(buffer.data(), n);
  }
  return Error{windowsErrorText(ERROR_INSUFFICIENT_BUFFER)};
}

}  // namespace fm
