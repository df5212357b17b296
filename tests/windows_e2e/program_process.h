// The real program started as a child process with its standard output on a
// pipe, ended by force if a test leaves it running.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fm::e2e {

class ProgramProcess {
 public:
  // Starts exe in its folder with these environment variables set over ours.
  ProgramProcess(const std::wstring& exe, const std::map<std::wstring, std::wstring>& env);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  HANDLE handle() const { return process_; }
  // The next line of standard output without its line feed; nothing when
  // none came within the limit or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  // Everything written after the lines already read, once the output ended.
  std::string rest();
  // The exit status, or nothing if the process still runs after the limit.
  std::optional<DWORD> waitExit(std::chrono::milliseconds limit);

 private:
  void readOutput();
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE output_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  bool ended_ = false;
};

// "Z:\..." for an absolute Unix path (Wine's view of the root), else unchanged.
std::wstring windowsPath(const std::string& path);

}  // namespace fm::e2e
