// The operating system's message for one of its own error codes (errno on
// POSIX, a Windows error code on Windows), as UTF-8.
#pragma once

#include <string>

namespace fm {

std::string systemErrorText(int code);

}  // namespace fm
