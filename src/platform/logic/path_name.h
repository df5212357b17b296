// Names taken from paths: a program's display name, the folder of a file.
#pragma once

#include <string>
#include <string_view>

namespace fm {

// Trailing \ and / dropped, a leading volume name (drive letter and colon,
// or a UNC server and share) dropped, then the text after the last \ or /.
// An empty path gives "."; a path of separators only gives "\".
std::string lastPathElement(std::string_view path);

// The folder of a path up to and including its last \ or /, so that a name
// can be appended directly; empty when the path has no separator.
std::string folderOf(std::string_view path);

}  // namespace fm
