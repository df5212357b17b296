// Loading WinDivert.dll by full path and finding its procedures.
#pragma once

#include "platform/logic/live_capture.h"

namespace fm {

class WindowsLibraryLoader final : public LibraryLoader {
 public:
  Result<std::string> executablePath() override;
  Module load(const std::string& fullPath) override;
  Procedure procedure(Module module, const char* name) override;
  Status unload(Module module) override;
  uint32_t lastError() override;
  std::string errorText(uint32_t code) override;
};

}  // namespace fm
