// The start checks' calls: shell32 for rights and the elevated relaunch,
// kernel32 for the single-instance mutex, user32 for the running instance's
// window.
#pragma once

#include "platform/logic/start_checks.h"

namespace fm {

class ShellStartSystem final : public StartSystem {
 public:
  bool isAdmin() override;
  std::string executablePath() override;
  intptr_t relaunchElevated(const std::string& path, const std::string& folder) override;
  MutexResult createMutex(const std::string& name) override;
  void closeHandle(Handle handle) override;
  bool askRunningInstanceToOpen(std::chrono::milliseconds limit) override;
  std::string errorText(uint32_t code) override;
  void message(const std::string& text) override;
};

}  // namespace fm
