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

// The key of one run of a process: its id and its start time as field 22
// of /proc/<pid>/stat counts it.
std::string runKey(uint32_t pid, uint64_t startTime);

// Field 2 (the command name, at most 15 bytes of the executed file's name)
// of a /proc/<pid>/stat text: between the first '(' and the last ')'.
std::optional<std::string_view> commandFromStat(std::string_view stat);

// The name of a process whose executable's path cannot be read (it is
// ending, say), from what still can be: the command name, or the last part
// of cmdline's first element where the command name is that cut short.
// Empty when neither gives one.
std::string nameWithoutPath(std::string_view command, std::string_view cmdline);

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
