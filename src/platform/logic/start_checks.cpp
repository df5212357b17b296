#include "platform/logic/start_checks.h"

#include "platform/logic/path_name.h"

namespace fm {

namespace {
constexpr uint32_t kAlreadyExists = 183;
}

bool prepareStart(StartSystem& system, StartSystem::Handle& instanceMutex) {
  if (!system.isAdmin()) {
    // The instance without rights always ends; the elevated one, if the user
    // agrees, makes its own single-instance check.
    std::string self = system.executablePath();
    if (system.relaunchElevated(self, folderOf(self)) <= 32) system.message(kNeedAdminMessage);
    return false;
  }
  StartSystem::MutexResult m = system.createMutex(kInstanceMutexName);
  if (m.handle == nullptr) {
    system.message(kNoMutexPrefix + system.errorText(m.lastError));
    return false;
  }
  if (m.lastError == kAlreadyExists) {
    // The way back to the running instance is its page; only when it does
    // not answer is the user told how to end it.
    if (!system.askRunningInstanceToOpen(kRunningAnswerLimit))
      system.message(kAlreadyRunningMessage);
    system.closeHandle(m.handle);
    return false;
  }
  instanceMutex = m.handle;
  return true;
}

}  // namespace fm
