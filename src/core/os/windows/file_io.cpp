// The core's file-system operations on Windows. Paths arrive as UTF-8 and
// are handed to the wide-character calls.
#include <windows.h>

#include <algorithm>

#include "core/file_io.h"
#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"

namespace fm {

namespace {

// "<operation> <path>: <system message>".
Error systemError(const std::string& operation, const std::string& path, DWORD code) {
  return Error{operation + " " + path + ": " + windowsErrorText(code)};
}

// Closes the handle on every way out.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const { return h_; }
  // Closes now, reporting the result; the handle is gone either way.
  bool close() {
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE h_;
};

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(toUtf16(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// NTFS journals the creation of folders: once made, a folder survives a
// power cut without a flush of the folder that holds it. (Renames into a
// folder are made durable by their own write-through.)
Status flushFolder(const std::string&) { return Status::success(); }

Status makeFolders(const std::string& path, const FolderFlush&) {
  if (path.empty() || isFolder(path)) return Status::success();
  // Every prefix that ends before a separator, then the whole path.
  std::vector<std::string> chain;
  for (size_t i = 1; i < path.size(); ++i) {
    if (isSeparator(path[i]) && !isSeparator(path[i - 1])) chain.push_back(path.substr(0, i));
  }
  chain.push_back(path);
  // Find the deepest one that exists, then create the rest in order. The
  // permission bits have no counterpart here: a new folder inherits the
  // access rules of its parent, which under the user's profile is private.
  size_t first = chain.size();
  while (first > 0 && !isFolder(chain[first - 1])) --first;
  for (size_t i = first; i < chain.size(); ++i) {
    if (!CreateDirectoryW(toUtf16(chain[i]).c_str(), nullptr)) {
      const DWORD code = GetLastError();
      // Made meanwhile by someone else, or a trailing separator: still fine.
      if (code == ERROR_ALREADY_EXISTS && isFolder(chain[i])) continue;
      return systemError("mkdir", chain[i], code);
    }
  }
  return Status::success();
}

Status replaceFileDurably(const std::string& tmpPath, const std::string& targetPath,
                          std::string_view content) {
  const std::wstring wideTmp = toUtf16(tmpPath);
  const std::wstring wideTarget = toUtf16(targetPath);
  // FILE_ATTRIBUTE_NORMAL: the file is never marked read-only, so the next
  // save can replace it.
  HANDLE h = CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemError("open", tmpPath, GetLastError());
  ScopedHandle file(h);
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const DWORD chunk = DWORD(std::min<size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), data, chunk, &written, nullptr)) {
      return systemError("write", tmpPath, GetLastError());
    }
    data += written;
    left -= written;
  }
  if (!FlushFileBuffers(file.get())) return systemError("sync", tmpPath, GetLastError());
  if (!file.close()) return systemError("close", tmpPath, GetLastError());
  // Windows refuses to rename over a read-only file, and the user's mark is
  // to be kept; Wine's MoveFileExW replaces such a file, so ask first.
  const DWORD targetAttributes = GetFileAttributesW(wideTarget.c_str());
  if (targetAttributes != INVALID_FILE_ATTRIBUTES &&
      (targetAttributes & FILE_ATTRIBUTE_READONLY)) {
    return systemError("rename", tmpPath + " " + targetPath, ERROR_ACCESS_DENIED);
  }
  // Write-through: the call returns once the rename is on the disk.
  if (!MoveFileExW(wideTmp.c_str(), wideTarget.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return systemError("rename", tmpPath + " " + targetPath, GetLastError());
  }
  return Status::success();
}

Result<std::string> readWholeFile(const std::string& path) {
  // Sharing delete access too, so that a save may rename over a day file
  // while the web service reads it.
  HANDLE h = CreateFileW(toUtf16(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemError("open", path, GetLastError());
  ScopedHandle file(h);
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) content.reserve(size_t(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) {
      return systemError("read", path, GetLastError());
    }
    if (got == 0) break;
    content.append(buf, got);
  }
  return content;
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the call refuses an existing target.
  if (!MoveFileExW(toUtf16(from).c_str(), toUtf16(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return systemError("rename", from + " " + to, GetLastError());
  }
  return Status::success();
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  const std::wstring pattern = toUtf16(joinPath(path, "*"));
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  std::vector<std::string> names;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A folder without any entry, not even "." (a drive's root).
    if (code == ERROR_FILE_NOT_FOUND && isFolder(path)) return names;
    return systemError("open", path, code);
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(fromUtf16(name.data(), name.size()));
  } while (FindNextFileW(h, &found));
  const DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return systemError("read", path, code);
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (isSeparator(folder.back())) return folder + name;
  return folder + "\\" + name;
}

}  // namespace fm
