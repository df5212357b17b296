/*
 * Runs a child program and collects its standard output. The constructor starts the child and then
 * a reader thread, which moves bytes from the pipe into a buffer shared under a mutex. readLine
 * and rest wait on a condition variable for that buffer to hold a line or for the output to end.
 * The destructor ends the child first, because the reader blocks until the pipe closes.
 */
#include "program_process.h"

#include <vector>

#include "core/os/windows/utf16.h"

namespace fm::e2e {

namespace {

// Our environment with the given variables replaced or added, as a block.
std::wstring environmentBlock(const std::map<std::wstring, std::wstring>& changes) {
  std::map<std::wstring, std::wstring> vars;
  wchar_t* all = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated strings closed by an empty one, so each step skips one
  // string and its NUL.
  for (const wchar_t* p = all; *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    size_t eq = entry.find(L'=', 1);  // entries like "=C:=C:\" start with '='
    if (eq == std::wstring::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  FreeEnvironmentStringsW(all);
  for (const auto& [name, value] : changes) {
    // Windows ignores case in variable names but the map does not: setting "PATH" must first
    // remove an inherited "Path", or both would reach the child.
    for (auto it = vars.begin(); it != vars.end();) {
      it = _wcsicmp(it->first.c_str(), name.c_str()) == 0 ? vars.erase(it) : std::next(it);
    }
    vars[name] = value;
  }
  std::wstring block;
  for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
  block += L'\0';
  return block;
}

}  // namespace

std::wstring windowsPath(const std::string& path) {
  std::wstring w = toUtf16(path);
  if (w.empty() || w[0] != L'/') return w;
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  return L"Z:" + w;
}

ProgramProcess::ProgramProcess(const std::wstring& exe,
                               const std::map<std::wstring, std::wstring>& env) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE write = nullptr;
  if (!CreatePipe(&output_, &write, &inherit, 0)) return;
  // Both ends were created inheritable; only the write end is meant for the child.
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = write;
  si.hStdError = nul;
  std::wstring folder = exe.substr(0, exe.find_last_of(L"\\/"));
  // CreateProcessW may write to the command line, hence a buffer of its own; the quotes keep a
  // path with spaces as one argument.
  std::wstring line = L"\"" + exe + L"\"";
  std::wstring block = environmentBlock(env);
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     block.data(), folder.c_str(), &si, &pi)) {
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    CloseHandle(pi.hThread);
  }
  CloseHandle(write);  // the child holds its own copy; EOF comes when it ends
  CloseHandle(nul);
  // Started after process_ is set, since the reader tests it without the lock. When the start
  // failed, the reader sees null and marks the output ended at once.
  reader_ = std::thread([this] { readOutput(); });
}

ProgramProcess::~ProgramProcess() {
  if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 10000);
  }
  // The reader still uses output_, so the join comes before the handle is closed.
  if (reader_.joinable()) reader_.join();
  if (output_) CloseHandle(output_);
  if (process_) CloseHandle(process_);
}

void ProgramProcess::readOutput() {
  char chunk[4096];
  DWORD n = 0;
  while (process_ && ReadFile(output_, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    buffer_.append(chunk, n);
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<std::string> ProgramProcess::readLine(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [this] { return ended_ || buffer_.find('\n') != std::string::npos; });
  size_t end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  // A carriage return stays: "a\r\nb" gives "a\r" and leaves "b", which without a line feed only
  // rest returns.
  std::string line = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  return line;
}

std::string ProgramProcess::rest() {
  std::unique_lock<std::mutex> lock(mu_);
  // After 30 seconds without an end, what has arrived so far is returned; the buffer is not
  // emptied.
  cv_.wait_for(lock, std::chrono::seconds(30), [this] { return ended_; });
  return buffer_;
}

std::optional<DWORD> ProgramProcess::waitExit(std::chrono::milliseconds limit) {
  if (!process_ || WaitForSingleObject(process_, DWORD(limit.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

}  // namespace fm::e2e
