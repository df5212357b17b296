// The checks before anything else starts: administrator rights (else a
// relaunch elevated) and a single instance per sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fm {

// The system calls the checks make.
class StartSystem {
 public:
  using Handle = void*;
  struct MutexResult {
    Handle handle = nullptr;  // nullptr on failure
    uint32_t lastError = 0;   // read right after the call
  };
  virtual ~StartSystem() = default;
  virtual bool isAdmin() = 0;
  // The running executable's full path; empty when it cannot be read.
  virtual std::string executablePath() = 0;
  // Starts path elevated in folder without parameters; the shell's result,
  // above 32 when the start was launched.
  virtual intptr_t relaunchElevated(const std::string& path, const std::string& folder) = 0;
  virtual MutexResult createMutex(const std::string& name) = 0;
  virtual void closeHandle(Handle handle) = 0;
  // Asks the running instance of this sign-in to open its dashboard; true
  // when it answered within the limit.
  virtual bool askRunningInstanceToOpen(std::chrono::milliseconds limit) = 0;
  virtual std::string errorText(uint32_t code) = 0;
  virtual void message(const std::string& text) = 0;
};

inline constexpr const char* kInstanceMutexName = "Local\\FlowMeridian-2026";
inline constexpr const char* kNeedAdminMessage =
    "需要管理员权限才能采集进程网络流量。请右键 EXE，选择“以管理员身份运行”。";
inline constexpr const char* kAlreadyRunningMessage =
    "云帆灯塔已经在运行。请在已打开的浏览器中查看，或在任务管理器中结束旧实例后重开。";
inline constexpr const char* kNoMutexPrefix = "无法创建单实例锁：";

// How long a second start waits for the running instance to answer before
// it says that the program already runs.
inline constexpr std::chrono::milliseconds kRunningAnswerLimit{2000};

// True when start-up may go on; then instanceMutex holds the mutex, which
// must stay open for the life of the process. Shows its own messages; a
// second start whose running instance opens its page shows none.
bool prepareStart(StartSystem& system, StartSystem::Handle& instanceMutex);

}  // namespace fm
