// The few file-system operations the core needs; one implementation per
// operating system. Error texts name the operation and the path and end with
// the system's message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace fm {

// Creates the folder and missing parents with permission bits 0700.
Status makeFolders(const std::string& path);
// Writes content to tmpPath (created or truncated, bits 0600), makes it durable,
// then renames it over targetPath in one step and makes the rename durable.
// A failed flush is a failed write; on failure the old target is untouched.
Status replaceFileDurably(const std::string& tmpPath, const std::string& targetPath,
                          std::string_view content);
Result<std::string> readWholeFile(const std::string& path);
// Renames a file, failing if the target exists.
Status renameNoReplace(const std::string& from, const std::string& to);
// Entry names of a folder, sorted ascending by byte order.
Result<std::vector<std::string>> listFolder(const std::string& path);
// Joins folder and name with the platform's separator.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace fm
