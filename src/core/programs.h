// Programs as users name them: the runs of one executable together. The
// accounting keeps one record per process run; a browser or a chat client
// runs as many processes, and a program restarted during the day is a new run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace fm {

// True when the record's Path names its executable. Placeholders have no
// path, and the unattributed and system records carry a description there.
bool hasExecutablePath(const Process& process);

// A path in Windows form (drive letter and separator, or a UNC or device
// path that starts with two backslashes). Windows compares those without
// regard to letter case; other systems compare paths exactly.
bool isWindowsPath(std::string_view path);

// The path as Windows compares it: upper-case letters of the Latin, Greek
// and Cyrillic alphabets and full-width Latin letters in lower case, the
// rest unchanged. Other paths are returned unchanged.
std::string comparablePath(std::string_view path);

// What the runs of one program have in common: "path:" and the comparable
// path, or "name:" and the name for a record without an executable path.
std::string programGroup(const Process& process);
// The same for a program asked for by its path or by its name.
std::string programGroupOfPath(std::string_view path);
std::string programGroupOfName(std::string_view name);

struct Program {
  std::string group;
  // Name and Path of the run with the most upload (the first such run).
  std::string Name;
  std::string Path;
  bool byPath = false;
  // Sums over the runs.
  uint64_t Up = 0;
  uint64_t Down = 0;
  double UpRate = 0;
  double DownRate = 0;
  PeerTable Peers;
  // Positions of the runs in the grouped list, in its order.
  std::vector<size_t> runs;
};

// One Program per group, in the order in which each group first appears.
// Without mergePeers the programs' Peers stay empty: for totals alone.
std::vector<Program> groupPrograms(const std::vector<Process>& processes, bool mergePeers = true);

}  // namespace fm
