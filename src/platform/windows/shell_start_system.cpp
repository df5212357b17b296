/*
 * Carries out the start checks' requests through the Windows API, turning texts into UTF-16 on the
 * way in and handing raw results and error codes back for the caller to judge.
 */
#include "platform/windows/shell_start_system.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"
#include "platform/windows/executable_path.h"
#include "platform/windows/message_box.h"
#include "platform/windows/tray_window.h"

namespace fm {

bool ShellStartSystem::isAdmin() { return IsUserAnAdmin() != FALSE; }

std::string ShellStartSystem::executablePath() {
  // Without its own path the relaunch fails and the user is told to start
  // the program elevated by hand.
  Result<std::string> path = runningExecutablePath();
  return path ? path.value() : std::string();
}

intptr_t ShellStartSystem::relaunchElevated(const std::string& path, const std::string& folder) {
  std::wstring file = toUtf16(path);
  std::wstring directory = toUtf16(folder);
  // The returned value is a number, not a real instance handle: above 32 means the start
  // succeeded, 32 or less is an error code. An empty folder becomes null, which gives the new
  // process the current directory.
  HINSTANCE result = ShellExecuteW(nullptr, L"runas", file.c_str(), nullptr,
                                   directory.empty() ? nullptr : directory.c_str(), SW_SHOWNORMAL);
  return reinterpret_cast<intptr_t>(result);
}

StartSystem::MutexResult ShellStartSystem::createMutex(const std::string& name) {
  std::wstring wide = toUtf16(name);
  MutexResult r;
  r.handle = CreateMutexW(nullptr, FALSE, wide.c_str());
  // Read before another call can overwrite it: for a name already in use CreateMutexW still
  // returns a valid handle, and only ERROR_ALREADY_EXISTS here shows it.
  r.lastError = GetLastError();
  return r;
}

void ShellStartSystem::closeHandle(Handle handle) { CloseHandle(handle); }

bool ShellStartSystem::askRunningInstanceToOpen(std::chrono::milliseconds limit) {
  return askTrayWindowToOpenDashboard(limit);
}

std::string ShellStartSystem::errorText(uint32_t code) { return windowsErrorText(code); }

void ShellStartSystem::message(const std::string& text) { showMessageBox(text); }

}  // namespace fm
