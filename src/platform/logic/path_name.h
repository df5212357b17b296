// The display name of a program: the last element of its image path.
#pragma once

#include <string>
#include <string_view>

namespace fm {

// Trailing \ and / dropped, a leading volume name (drive letter and colon,
// or a UNC server and share) dropped, then the text after the last \ or /.
// An empty path gives "."; a path of separators only gives "\".
std::string lastPathElement(std::string_view path);

}  // namespace fm
