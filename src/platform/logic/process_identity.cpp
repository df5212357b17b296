#include "platform/logic/process_identity.h"

#include "platform/logic/path_name.h"

namespace fm {

namespace {

std::string unreadableName(uint32_t pid) {
  return "进程 " + std::to_string(pid) + "（路径不可读取）";
}

std::string perIdKey(uint32_t pid) { return "pid:" + std::to_string(pid) + ":unknown"; }

}  // namespace

Identity startingIdentity(uint32_t pid, bool& fixed, bool systemIsFour) {
  Identity id;
  id.PID = pid;
  fixed = pid == 0 || (pid == 4 && systemIsFour);
  if (pid == 0) {
    id.Key = kUnknownKey;
    id.Name = kUnknownName;
  } else if (fixed) {
    id.Key = kSystemKey;
    id.Name = "System";
    id.Path = "Windows 内核 / 系统流量";
  } else {
    id.Key = perIdKey(pid);
    id.Name = unreadableName(pid);
  }
  return id;
}

bool isPlaceholder(const Identity& id) {
  // Whether or not the start of the run could be read: a key alone names nothing.
  return id.Path.empty() && id.Name == unreadableName(id.PID);
}

Identity identify(ProcessQueries& queries, uint32_t pid) {
  bool fixed = false;
  Identity id = startingIdentity(pid, fixed);
  if (fixed) return id;
  ProcessQueries::Handle process = queries.open(pid);
  if (process == nullptr) return id;

  // The creation time tells apart the runs of a reused process id.
  if (std::optional<uint64_t> created = queries.creationTime(process))
    id.Key = std::to_string(pid) + ":" + std::to_string(*created);
  if (std::optional<std::string> path = queries.imagePath(process)) {
    size_t nul = path->find('\0');
    if (nul != std::string::npos) path->resize(nul);
    id.Name = lastPathElement(*path);
    id.Path = std::move(*path);
  }
  queries.close(process);
  return id;
}

}  // namespace fm
