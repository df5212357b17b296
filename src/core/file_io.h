// The few file-system operations the core needs; one implementation per
// operating system. Error texts name the operation and the path and end with
// the system's message.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace fm {

// Makes the entries of a folder durable: names made in it, renames into it.
Status flushFolder(const std::string& folder);
using FolderFlush = std::function<Status(const std::string& folder)>;

// Creates the folder and missing parents with permission bits 0700. A new
// folder's name is durable only once its parent is flushed: each parent is,
// through flush, after the folder made in it.
Status makeFolders(const std::string& path, const FolderFlush& flush = flushFolder);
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
