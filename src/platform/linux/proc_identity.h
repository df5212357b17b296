// Who a process is, from its folder under /proc: the key of one run of one
// program, its display name and its executable's path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace fm {

// Never fails: what cannot be read is folded into the fallback texts.
// procRoot is "/proc" on a live system, a prepared tree in tests.
Identity identifyProcess(const std::string& procRoot, uint32_t pid);

// Field 22 (start time in clock ticks after boot) of a /proc/<pid>/stat text.
// The command name in field 2 may hold spaces and parentheses, so the fields
// are counted after the last ')'.
std::optional<uint64_t> startTimeFromStat(std::string_view stat);

// The text after the last '/' (trailing ones dropped); "/" for a path of
// slashes only and "." for an empty one.
std::string programName(std::string_view path);

// Invalid UTF-8 sequences replaced by U+FFFD: paths are bytes on Linux.
std::string validUtf8(std::string_view bytes);

}  // namespace fm
