// Connections and their processes without the kernel's BPF programs: the
// process events connector tells of each new process and program at once,
// and while a process is young its file table is looked at often (every
// tenth of a millisecond at first). Each socket found there is matched to
// its connection or local end, UDP in the socket tables of the capture's
// network namespace, TCP by asking the socket itself (its table takes too
// long to read; the table is the fallback), and remembered with the process
// and the run /proc described while it could still be read. So a program
// that lives a few milliseconds (curl fetching a page, a one-datagram
// sender) keeps its traffic and its name after it has ended.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/annotated_mutex.h"
#include "core/result.h"
#include "platform/linux/connection_history.h"
#include "platform/linux/owner_requests.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/process_events.h"
#include "platform/linux/program_habits.h"
#include "platform/linux/recent_socket_users.h"
#include "platform/linux/socket_tables.h"
#include "platform/linux/young_processes.h"

namespace fm {

class YoungProcessHistory final : public ConnectionHistory {
 public:
  // A socket not yet in the tables (not bound or connected yet) is looked
  // for this long after it was first seen.
  static constexpr std::chrono::milliseconds kPendingFor{100};
  // The watching thread uses at most this share of one processor, over
  // time; with more processes young than it can look at as often as it
  // would, the youngest come first and the looks grow further apart.
  static constexpr double kProcessorShare = 0.25;
  static constexpr std::chrono::milliseconds kProcessorReserve{100};
  // While a process's number of descriptors stays the same, its table is
  // read this often in its first moments, and at every this many looks later.
  static constexpr std::chrono::milliseconds kWholeAfter{1};
  static constexpr uint64_t kWholeEvery = 8;
  // A round of looks takes about this long at most; a process left out
  // of rounds is looked at all the same after kLongestWait.
  static constexpr std::chrono::microseconds kLongestRound{50};
  static constexpr std::chrono::milliseconds kLongestWait{20};
  // A process's waits for a processor are read at most this often, each
  // time its stretched first moments end.
  static constexpr int kMostStretchReads = 8;

  struct Options {
    // False leaves TCP to the tables too, as where the system refuses to
    // copy descriptors (before Linux 5.6, say).
    bool askSockets = true;
    // For benchmarks on a shared machine: where not 0, only the children
    // of this process (and their new programs) are watched.
    uint32_t onlyChildrenOf = 0;
  };

  // Subscribes to the process events and starts the watching thread; the
  // tables are those of the calling thread's network namespace, and only
  // processes of that namespace are looked into. Fails where the connector
  // cannot be used (see ProcessEventSocket::open).
  static Result<std::unique_ptr<YoungProcessHistory>> open(Options options);
  static Result<std::unique_ptr<YoungProcessHistory>> open() { return open(Options()); }
  ~YoungProcessHistory() override;  // stops the thread
  YoungProcessHistory(const YoungProcessHistory&) = delete;
  YoungProcessHistory& operator=(const YoungProcessHistory&) = delete;

  // With the run described as /proc described it while the process lived
  // (its key, name and path), or an empty Key where nothing could be read.
  ConnectionUser lastUserOf(const Tuple& tuple) override EXCLUDES(mu_);

  static constexpr clockid_t kNoClock = clockid_t(-1);

  // For tests and benchmarks: the watching thread's processor time so far,
  // and how many rounds (wakings that looked), looks at file tables and
  // table readings it has made.
  std::chrono::nanoseconds threadTime() const;
  uint64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }
  uint64_t looks() const { return looks_.load(std::memory_order_relaxed); }
  uint64_t tableReadings() const { return tableReadings_.load(std::memory_order_relaxed); }

 private:
  using Time = std::chrono::steady_clock::time_point;

  // The four socket tables, as bits.
  enum Table : uint8_t { kTcp4 = 1, kTcp6 = 2, kUdp4 = 4, kUdp6 = 8, kAnyTable = 15 };

  struct KnownSocket {
    enum class State : uint8_t { Pending, Remembered, Ignored };
    State state = State::Pending;
    uint8_t tables = 0;  // where it may be listed, while pending
    int fd = -1;         // the process's descriptor of it
    uint64_t look = 0;   // the process's look that last saw it
    Time since{};        // first seen
    Time written{};      // last remembered
    Tuple tuple;         // once remembered
  };
  struct Watched {
    FolderHandle fds;  // /proc/<pid>/fd, kept open: it cannot reach a reused id
    bool runRead = false;
    Identity run;        // as read at its first socket after the fork or exec
    uint64_t looks = 0;  // since the fork or exec
    uint64_t count = 0;  // of open descriptors at the last look, where told
    Time wholeRead{};    // the last look that read the whole table
    Time lookedAt{};     // the round of the last look
    std::chrono::steady_clock::duration lookTime{};     // what that look took
    std::unordered_map<uint64_t, KnownSocket> sockets;  // by inode
    ProgramId program;         // its executable, read at the fork or exec
    bool openedSockets = false;  // since the fork or exec
    int stretches = 0;           // of its first moments, for its waits
  };

  struct KnownSocketRef {
    Watched* process = nullptr;
    KnownSocket* socket = nullptr;
  };

  YoungProcessHistory(std::unique_ptr<ProcessEventSocket> events,
                      std::unique_ptr<SocketTables> tables, uint64_t network, EventHandle stop);
  void run();
  // Makes the thread wake on time: its looks must keep their pace.
  void keepPace();
  void apply(const ProcessEvent& event, Time now);
  // A run begins: its program is read, and how often to look told by what
  // its earlier runs did.
  void begin(uint32_t pid, Watched& w, Time now);
  // The run ends, or runs a new program, or is no longer young.
  void end(Watched& w);
  void end(uint32_t pid);
  // Past its first moments by the clock: stretched by the time the process
  // waited for a processor, where /proc tells it.
  void stretchFirstMoments(uint32_t pid, Watched& w, Time now);
  void lookAtDue(Time now);
  // Calls each(name) for each entry of the open folder; false when it
  // cannot be read (its process has ended).
  template <class Each>
  bool readFolder(int folder, Each&& each);
  // False once the process has ended.
  bool look(uint32_t pid, Watched& w, Time now);
  uint8_t tablesOf(int fds, const char* fd) const;
  // Asks each pending TCP socket itself, and leaves the others (and all of
  // them where the system does not allow it) to this round's tables.
  void askPending(uint32_t pid, Watched& w, Time now);
  // Asks a pending TCP socket itself; false where the system does not
  // allow it, and the tables must answer.
  bool ask(uint32_t pid, Watched& w, uint64_t inode, KnownSocket& s, Time now);
  bool inCaptureNetwork(uint32_t pid) const;
  // A socket of the round that is still pending, or none.
  KnownSocketRef pendingSocket(uint32_t pid, uint64_t inode);
  // Matches the round's pending sockets to their rows.
  void readTables(Time now);
  void write(uint32_t pid, Watched& w, KnownSocket& socket, Time now) EXCLUDES(mu_);

  const std::unique_ptr<ProcessEventSocket> events_;
  const std::unique_ptr<SocketTables> tables_;
  const uint64_t network_;  // inode of the capture's network namespace
  EventHandle stop_;

  // The watching thread's alone.
  YoungProcesses young_;
  ProgramHabits habits_;
  std::unordered_map<uint32_t, Watched> watched_;
  static constexpr size_t kListingBytes = 16 * 1024;
  static constexpr size_t kRoomForOne = 512;  // more than one entry takes
  std::unique_ptr<char[]> listing_;
  std::vector<uint32_t> due_, aged_;
  std::vector<std::pair<uint32_t, uint64_t>> pending_;  // this round's: pid, inode
  std::vector<SocketRow> rows_;

  Mutex mu_;
  RecentSocketUsers users_ GUARDED_BY(mu_);

  bool askDirectly_ = true;  // until the system refuses the copies of descriptors
  uint32_t onlyChildrenOf_ = 0;
  std::atomic<uint64_t> rounds_{0};
  std::atomic<uint64_t> looks_{0};
  std::atomic<uint64_t> tableReadings_{0};
  std::atomic<clockid_t> threadClock_{kNoClock};  // set once the thread runs
  std::thread thread_;
};

}  // namespace fm
