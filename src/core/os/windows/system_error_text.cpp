#include "core/system_error_text.h"

#include "core/os/windows/windows_error.h"

namespace fm {

// The socket layer's codes are Windows error codes; their text comes in US
// English where the system has it, as every other system error text does.
std::string systemErrorText(int code) { return windowsErrorText(static_cast<unsigned long>(code)); }

}  // namespace fm
