// The text of an errno value as the system gives it in its default (C, so
// US English) messages.
#pragma once

#include <string>

namespace fm {

std::string errnoText(int err);

}  // namespace fm
