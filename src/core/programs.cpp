/*
 * Sorts process runs into programs by a text key built from the executable's path or, without one,
 * the name. Windows paths are folded to lower case first, so that spellings differing only in case
 * share a key. Grouping is one pass over the runs that adds up their counters and picks one run's
 * name and path to show.
 */
#include "programs.h"

#include <unordered_map>

#include "utf8.h"

namespace fm {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Simple lower-case mapping of the letters that occur in Windows paths of
// European languages; Chinese and most other scripts have no case.
char32_t lowerCase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  // Capitals have even numbers here and their small letters follow: 0x100 becomes 0x101. In the
  // next ranges the capitals are odd, so 0x139 becomes 0x13A.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c % 2 == 0 ? c + 1 : c;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

}  // namespace

bool hasExecutablePath(const Process& process) {
  return !process.Path.empty() && process.Key != kUnknownKey && process.Key != kSystemKey;
}

bool isWindowsPath(std::string_view path) {
  if (path.size() >= 3 && isAsciiLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) {
    return true;
  }
  // Only backslashes count here: a path starting with two forward slashes keeps its letter case.
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

std::string comparablePath(std::string_view path) {
  if (!isWindowsPath(path)) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (size_t pos = 0; pos < path.size();) {
    const size_t start = pos;
    const char32_t c = nextUtf8(path, pos);
    const char32_t lower = lowerCase(c);
    // Bytes that are not well-formed UTF-8 stay as they were, so that two
    // different broken names stay two names.
    if (lower == c) {
      out.append(path.substr(start, pos - start));
    } else {
      appendUtf8(out, lower);
    }
  }
  return out;
}

// The prefix keeps a path from ever sharing a key with a name of the same text.
std::string programGroupOfPath(std::string_view path) { return "path:" + comparablePath(path); }

std::string programGroupOfName(std::string_view name) {
  std::string group = "name:";
  group += name;
  return group;
}

std::string programGroup(const Process& process) {
  return hasExecutablePath(process) ? programGroupOfPath(process.Path)
                                    : programGroupOfName(process.Name);
}

std::vector<Program> groupPrograms(const std::vector<Process>& processes, bool mergePeers) {
  std::vector<Program> programs;
  std::vector<uint64_t> mostUp;  // per program: the largest upload of one run
  // Holds positions in programs rather than pointers, which would dangle when the vector grows.
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> byGroup;
  for (size_t i = 0; i < processes.size(); ++i) {
    const Process& run = processes[i];
    // For a new group the stored position is the current size, which is where emplace_back then
    // puts the program.
    auto [at, fresh] = byGroup.try_emplace(programGroup(run), programs.size());
    if (fresh) {
      Program& made = programs.emplace_back();
      made.group = at->first;
      made.byPath = hasExecutablePath(run);
      mostUp.push_back(0);
    }
    Program& program = programs[at->second];
    // The first run must be taken even with an upload of 0, which does not exceed the initial 0.
    // After that only a strictly larger upload wins: with 5, 9 and 9 the second run gives the name
    // and path.
    if (fresh || run.Up > mostUp[at->second]) {
      mostUp[at->second] = run.Up;
      program.Name = run.Name;
      program.Path = run.Path;
    }
    program.Up += run.Up;
    program.Down += run.Down;
    program.UpRate += run.UpRate;
    program.DownRate += run.DownRate;
    if (mergePeers) {
      for (const auto& [peer, bytes] : run.Peers) {
        Bytes& sum = program.Peers[peer];
        sum.Up += bytes.Up;
        sum.Down += bytes.Down;
      }
    }
    // An index into processes, so it holds only as long as the caller keeps that list in the same
    // order.
    program.runs.push_back(i);
  }
  return programs;
}

}  // namespace fm
