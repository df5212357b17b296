// What the watch on new processes has learnt of each program: whether its
// recent runs opened sockets in their first moments. Most new processes on
// a busy machine are a build's compilers, assemblers, linkers and shells,
// which never do; their first moments are looked at far less often, so the
// looks (and the watching thread's share of the processor) go to the
// programs that do. A program is told by its executable file, and the few
// hundred used last are remembered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace fm {

// The executable file a process runs, as its device and inode; 0 and 0
// where it could not be read.
struct ProgramId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool known() const { return device != 0 || inode != 0; }
  bool operator==(const ProgramId&) const = default;
};

struct ProgramIdHash {
  size_t operator()(const ProgramId& p) const {
    return std::hash<uint64_t>()(p.inode * 0x9e3779b97f4a7c15ull ^ p.device);
  }
};

class ProgramHabits {
 public:
  // At most this many programs are remembered; the one used longest ago
  // makes room.
  static constexpr size_t kMostPrograms = 256;
  // A program whose last this many runs opened no socket is quiet.
  static constexpr uint32_t kQuietAfter = 8;
  // Every this many-th run of a quiet program is looked at as often as any,
  // for a socket the sparser looks would miss (and so never unlearn).
  static constexpr uint32_t kCheckEvery = 16;

  // A run of the program begins: true where its first moments may be looked
  // at less often. An unknown program is not quiet.
  bool quietRun(const ProgramId& program);
  // The run has opened a socket: the program is not quiet from now on.
  void usedSockets(const ProgramId& program);
  // A run has ended (or run a new program, or is no longer young), and
  // opened sockets or not.
  void ran(const ProgramId& program, bool openedSockets);

  size_t size() const { return byId_.size(); }
  bool remembers(const ProgramId& program) const { return byId_.count(program) > 0; }

 private:
  struct Habit {
    uint32_t quietRuns = 0;  // in a row, to the last
    uint32_t runs = 0;       // begun since it was quiet
  };
  using Entry = std::pair<ProgramId, Habit>;
  // The one used last first.
  Habit& use(const ProgramId& program);

  std::list<Entry> order_;
  std::unordered_map<ProgramId, std::list<Entry>::iterator, ProgramIdHash> byId_;
};

}  // namespace fm
