/*
 * Answers the process queries with Win32 calls on the handle that open returns and close releases;
 * a failed call gives null or nothing.
 */
#include "platform/windows/kernel32_process_queries.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "core/os/windows/utf16.h"

namespace fm {

namespace {
constexpr DWORD kPathUnits = 32768;
}

ProcessQueries::Handle Kernel32ProcessQueries::open(uint32_t pid) {
  return OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
}

std::optional<uint64_t> Kernel32ProcessQueries::creationTime(Handle process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  // FILETIME holds two 32-bit halves: high 1 and low 5 give 4294967301.
  return uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

std::optional<std::string> Kernel32ProcessQueries::imagePath(Handle process) {
  std::vector<wchar_t> buffer(kPathUnits);
  // Goes in as the buffer's capacity and comes back as the length without the terminator.
  DWORD size = kPathUnits;
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return std::nullopt;
  return fromUtf16(buffer.data(), std::min<DWORD>(size, kPathUnits));
}

void Kernel32ProcessQueries::close(Handle process) { CloseHandle(process); }

}  // namespace fm
