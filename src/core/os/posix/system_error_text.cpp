/*
 * Gives the text for a system error code from the standard library's system category.
 */
#include "core/system_error_text.h"

#include <system_error>

namespace fm {

std::string systemErrorText(int code) { return std::system_category().message(code); }

}  // namespace fm
