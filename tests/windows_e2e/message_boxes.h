// Message boxes of another process, as a user would see and close them.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

namespace fm::e2e {

// Waits for a top-level window of the process with this caption; gives its
// message text (UTF-8) and presses its OK button. Nothing when no box came
// within the limit or the process ended first.
std::optional<std::string> answerMessageBox(HANDLE process, DWORD pid, const std::string& caption,
                                            std::chrono::milliseconds limit);

}  // namespace fm::e2e
