// The text of a Windows error code as the user is to read it.
#pragma once

#include <string>

namespace fm {

// The system's message in US English where it has one, else in its default
// language, without trailing line breaks; else "winapi error #<code>".
std::string windowsErrorText(unsigned long code);

}  // namespace fm
