// The operating system's message for one of its own error codes, as UTF-8.
#pragma once

#include <string>

namespace fm {

std::string systemErrorText(int code);

}  // namespace fm
