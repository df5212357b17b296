/*
 * Wraps the Win32 calls that load a library, look up its procedures and free it, with module
 * handles kept opaque to the caller.
 */
#include "platform/windows/windows_library_loader.h"

#include <windows.h>

#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"
#include "platform/windows/executable_path.h"

namespace fm {

Result<std::string> WindowsLibraryLoader::executablePath() { return runningExecutablePath(); }

LibraryLoader::Module WindowsLibraryLoader::load(const std::string& fullPath) {
  return LoadLibraryW(toUtf16(fullPath).c_str());
}

LibraryLoader::Procedure WindowsLibraryLoader::procedure(Module module, const char* name) {
  // A name the module does not export comes back as null, so check before calling.
  return reinterpret_cast<Procedure>(GetProcAddress(static_cast<HMODULE>(module), name));
}

Status WindowsLibraryLoader::unload(Module module) {
  if (!FreeLibrary(static_cast<HMODULE>(module))) return Error{windowsErrorText(GetLastError())};
  return Status();
}

// The code belongs to the calling thread, so ask on the thread whose call failed, before it makes
// another.
uint32_t WindowsLibraryLoader::lastError() { return GetLastError(); }

std::string WindowsLibraryLoader::errorText(uint32_t code) { return windowsErrorText(code); }

}  // namespace fm
