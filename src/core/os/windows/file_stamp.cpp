// File stamps on Windows: the size, last-write time, volume serial number
// and file index that the file system reports for an open handle.
#include <windows.h>

#include "core/file_stamp.h"
#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"

namespace fm {

namespace {

Error systemError(const std::string& operation, const std::string& path, DWORD code) {
  return Error{operation + " " + path + ": " + windowsErrorText(code)};
}

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() { CloseHandle(h); }
};

// Sharing every access, so that a save may rename over a day file while it
// is looked at or read.
HANDLE openShared(const std::string& path, DWORD access) {
  return CreateFileW(toUtf16(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool stampOf(HANDLE h, FileStamp& s, bool& regular) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  s.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.modified = int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                       info.ftLastWriteTime.dwLowDateTime);
  s.volume = info.dwVolumeSerialNumber;
  s.file = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  regular = GetFileType(h) == FILE_TYPE_DISK &&
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  return true;
}

}  // namespace

Result<std::optional<FileStamp>> stampFile(const std::string& path) {
  // Reading the attributes needs no read access to the content.
  HANDLE h = openShared(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // No such file, or no data folder yet.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<FileStamp>();
    }
    return systemError("open", path, code);
  }
  HandleCloser closer{h};
  FileStamp s;
  bool regular = false;
  if (!stampOf(h, s, regular)) return systemError("stat", path, GetLastError());
  return std::optional<FileStamp>(s);
}

Result<StampedContent> readStampedFile(const std::string& path) {
  HANDLE h = openShared(path, GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) return systemError("open", path, GetLastError());
  HandleCloser closer{h};
  StampedContent out;
  bool regular = false;
  if (!stampOf(h, out.stamp, regular)) return systemError("stat", path, GetLastError());
  if (!regular) return Error{"read " + path + ": not a regular file"};
  out.content.reserve(size_t(out.stamp.size));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      return systemError("read", path, GetLastError());
    }
    if (got == 0) break;
    out.content.append(buf, got);
  }
  return out;
}

}  // namespace fm
