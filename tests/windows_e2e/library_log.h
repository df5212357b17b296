// The log that the scripted WinDivert.dll writes of the program's calls
// (see scripted_windivert.cpp): one line per call, a word for the call and
// name=value fields, e.g. "close handle=flow shutdown-first=yes ...".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fm::e2e {

struct LibraryCall {
  std::string what;
  std::map<std::string, std::string> fields;
  // The field's value, "" when the line has none.
  std::string operator[](const std::string& name) const;
};

// The lines written so far; none when there is no log yet.
std::vector<LibraryCall> readLibraryLog(const std::string& path);

// The position of the first call of this kind on this handle (any handle
// when empty); -1 when there is none.
int findCall(const std::vector<LibraryCall>& calls, const std::string& what,
             const std::string& handle = "");

// The whole log as text, for failure messages.
std::string libraryLogText(const std::string& path);

}  // namespace fm::e2e
