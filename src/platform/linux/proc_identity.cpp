#include "platform/linux/proc_identity.h"

#include <string>

#include "platform/linux/proc_files.h"
#include "platform/logic/process_identity.h"

namespace fm {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t sequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

std::string runKey(uint32_t pid, uint64_t startTime) {
  return std::to_string(pid) + ":" + std::to_string(startTime);
}

std::optional<std::string_view> commandFromStat(std::string_view stat) {
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return stat.substr(open + 1, close - open - 1);
}

std::string nameWithoutPath(std::string_view command, std::string_view cmdline) {
  // The kernel keeps 15 bytes of the name; cmdline may hold the whole of it,
  // but a program may also have rewritten it ("sshd: alice [priv]"), so it is
  // taken only where it continues the command name.
  constexpr size_t kCommandBytes = 15;
  std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  if (command.size() == kCommandBytes && !first.empty()) {
    std::string whole = programName(first);
    if (whole.size() > command.size() && whole.compare(0, command.size(), command) == 0) {
      return validUtf8(whole);
    }
  }
  return validUtf8(command);
}

std::optional<uint64_t> startTimeFromStat(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Field 3 (the state) is the first after ')', so field 22 is the 20th.
  size_t i = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (i < stat.size() && stat[i] == ' ') ++i;
    size_t start = i;
    while (i < stat.size() && stat[i] != ' ' && stat[i] != '\n') ++i;
    if (start == i) return std::nullopt;
    if (field == 22) {
      uint64_t value = 0;
      for (size_t k = start; k < i; ++k) {
        char c = stat[k];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t next = value * 10 + uint64_t(c - '0');
        if (next / 10 != value) return std::nullopt;
        value = next;
      }
      return value;
    }
  }
  return std::nullopt;
}

std::string programName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequenceLength(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

Identity identifyProcess(const std::string& procRoot, uint32_t pid) {
  bool fixed = false;
  Identity id = startingIdentity(pid, fixed, /*systemIsFour=*/false);
  if (fixed) return id;
  // One handle on the process folder for both reads: if the id is reused in
  // between, the reads fail instead of mixing two processes.
  FolderHandle folder = FolderHandle::open(procRoot + "/" + std::to_string(pid));
  if (!folder.ok()) return id;
  std::string stat;
  if (!readFileAt(folder.fd(), "stat", stat)) stat.clear();
  std::optional<uint64_t> start = startTimeFromStat(stat);
  if (start) id.Key = runKey(pid, *start);
  std::string target;
  if (readLinkAt(folder.fd(), "exe", target) && !target.empty()) {
    id.Path = validUtf8(target);
    id.Name = programName(id.Path);
    return id;
  }
  // The exe link goes first as a process ends, while stat stays until it is
  // reaped: the placeholder's empty path stays, but the program keeps its name.
  // Without the start time the name would not be bound to one run.
  std::optional<std::string_view> command = commandFromStat(stat);
  if (!start || !command || command->empty()) return id;
  std::string cmdline;
  if (!readFileAt(folder.fd(), "cmdline", cmdline)) cmdline.clear();
  std::string name = nameWithoutPath(*command, cmdline);
  if (!name.empty()) id.Name = std::move(name);
  return id;
}

}  // namespace fm
