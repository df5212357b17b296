#include "platform/linux/young_process_history.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "core/system_error_text.h"
#include "platform/linux/held_socket.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/proc_net_tables.h"
#include "platform/linux/sock_diag_tables.h"
#include "platform/linux/socket_owners.h"
#include "platform/logic/process_identity.h"

namespace fm {

namespace {

// sock_diag where the kernel has it (a TCP dump costs half the text
// file's), else the /proc/net files of the calling thread's namespace.
Result<std::unique_ptr<SocketTables>> openTables() {
  if (auto diag = SockDiagTables::open()) {
    std::vector<SocketRow> probe;
    if (diag.value()->list({AF_INET, 17}, probe)) {
      return std::unique_ptr<SocketTables>(std::move(diag.value()));
    }
  }
  // The history's thread, started from the calling one, shares its namespace.
  auto files = std::make_unique<ProcNetTables>("/proc/thread-self/net");
  std::vector<SocketRow> probe;
  Status s = files->list({AF_INET, 17}, probe);
  if (!s) return Error{s.text()};
  return std::unique_ptr<SocketTables>(std::move(files));
}

timespec after(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) ns = 0;
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

}  // namespace

Result<std::unique_ptr<YoungProcessHistory>> YoungProcessHistory::open(Options options) {
  struct stat network {};
  if (stat("/proc/thread-self/ns/net", &network) != 0) {
    return Error{"无法读取 /proc/thread-self/ns/net：" + systemErrorText(errno)};
  }
  Result<std::unique_ptr<SocketTables>> tables = openTables();
  if (!tables) return tables.error();
  Result<EventHandle> stop = EventHandle::make();
  if (!stop) return stop.error();
  Result<std::unique_ptr<ProcessEventSocket>> events = ProcessEventSocket::open();
  if (!events) return events.error();
  std::unique_ptr<YoungProcessHistory> history(
      new YoungProcessHistory(std::move(events.value()), std::move(tables.value()),
                              uint64_t(network.st_ino), std::move(stop.value())));
  history->askDirectly_ = options.askSockets;
  history->onlyChildrenOf_ = options.onlyChildrenOf;
  try {
    history->thread_ = std::thread([h = history.get()] { h->run(); });
  } catch (const std::system_error& e) {
    return Error{std::string("无法启动进程监视线程：") + e.what()};
  }
  clockid_t clock{};
  if (pthread_getcpuclockid(history->thread_.native_handle(), &clock) == 0) {
    history->threadClock_.store(clock, std::memory_order_release);
  }
  return history;
}

YoungProcessHistory::YoungProcessHistory(std::unique_ptr<ProcessEventSocket> events,
                                         std::unique_ptr<SocketTables> tables, uint64_t network,
                                         EventHandle stop)
    : events_(std::move(events)),
      tables_(std::move(tables)),
      network_(network),
      stop_(std::move(stop)) {}

YoungProcessHistory::~YoungProcessHistory() {
  stop_.signal();
  if (thread_.joinable()) thread_.join();
}

ConnectionUser YoungProcessHistory::lastUserOf(const Tuple& tuple) {
  MutexLock lock(mu_);
  return users_.lastUserOf(tuple, std::chrono::steady_clock::now());
}

namespace {

std::chrono::nanoseconds timeOf(clockid_t clock) {
  timespec t{};
  if (clock == YoungProcessHistory::kNoClock || clock_gettime(clock, &t) != 0) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds YoungProcessHistory::threadTime() const {
  return timeOf(threadClock_.load(std::memory_order_acquire));
}

void YoungProcessHistory::run() {
  keepPace();
  std::vector<ProcessEvent> events;
  ProcessorShare share(kProcessorShare, kProcessorReserve, std::chrono::steady_clock::now());
  std::chrono::nanoseconds usedBefore = timeOf(CLOCK_THREAD_CPUTIME_ID);
  while (true) {
    // Asleep until an event while no process is young. While the thread
    // has used more than its share it waits even for the events (they
    // queue in the socket; a storm of them is dropped there): nothing it
    // does can take more.
    Time resume = share.resumeAt();
    bool over = resume > std::chrono::steady_clock::now();
    std::optional<Time> next = over ? std::optional<Time>(resume) : young_.nextDue();
    timespec wait{};
    if (next) wait = after(*next - std::chrono::steady_clock::now());
    pollfd p[2] = {{stop_.fd(), POLLIN, 0}, {events_->fd(), POLLIN, 0}};
    ppoll(p, over ? 1 : 2, next ? &wait : nullptr, nullptr);  // EINTR only shortens the wait
    if (p[0].revents) return;
    Time now = std::chrono::steady_clock::now();
    if (share.resumeAt() > now) continue;
    if (p[1].revents || over) {
      events.clear();
      // A socket that failed for good tells of no more processes; what is
      // remembered goes on being answered.
      if (!events_->take(events)) return;
      for (const ProcessEvent& e : events) apply(e, now);
    }
    lookAtDue(now);
    std::chrono::nanoseconds used = timeOf(CLOCK_THREAD_CPUTIME_ID);
    share.used(used - usedBefore, now);
    usedBefore = used;
  }
}

void YoungProcessHistory::keepPace() {
  // Its looks are a tenth of a millisecond apart: the default slack of 50
  // microseconds would make them half as many again apart.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // Woken, a thread of the fair scheduler may wait for the running one's
  // time slice (3 ms under EEVDF) while the socket it is to see opens and
  // closes; at the lowest real-time priority it runs at once. Its share of
  // the processor is bounded all the same: it sleeps once it has used it.
  sched_param lowest{};
  lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &lowest) == 0) return;
  // Without the right to it: a short slice, which lets a fair thread run
  // at once when woken (Linux 6.12 on; earlier ones ignore it, and their
  // scheduler lets a sleeper in soon anyway).
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } slice{};
  slice.size = sizeof slice;
  slice.policy = SCHED_OTHER;
  slice.runtime = uint64_t(std::chrono::nanoseconds(YoungProcesses::kFirst).count());
  (void)syscall(SYS_sched_setattr, 0, &slice, 0);
}

void YoungProcessHistory::lookAtDue(Time now) {
  due_.clear();
  aged_.clear();
  young_.take(now, due_, aged_);
  if (!due_.empty()) rounds_.fetch_add(1, std::memory_order_relaxed);
  for (uint32_t pid : aged_) end(pid);
  pending_.clear();
  // A long round would leave the youngest unlooked at for its length: past
  // their first moments, processes whose look would not fit in what is
  // left of the round wait (the youngest come first), though not for long.
  // The first look of a round always fits: one that took long before would
  // otherwise be put off round after round, each waking at once for it.
  Time roundEnd = now + kLongestRound;
  bool first = true;
  for (uint32_t pid : due_) {
    auto w = watched_.find(pid);
    if (w == watched_.end()) continue;
    Watched& watched = w->second;
    Time start = std::chrono::steady_clock::now();
    bool early = young_.early(pid, now);
    if (!first && !early && start + watched.lookTime > roundEnd &&
        now - watched.lookedAt < kLongestWait) {
      young_.postpone(pid, now);
      continue;
    }
    first = false;
    if (!look(pid, watched, now)) {
      young_.ended(pid);
      end(watched);
      watched_.erase(w);
      continue;
    }
    watched.lookedAt = now;
    watched.lookTime = std::chrono::steady_clock::now() - start;
  }
  if (!pending_.empty()) readTables(now);
}

void YoungProcessHistory::apply(const ProcessEvent& e, Time now) {
  switch (e.kind) {
    case ProcessEvent::Kind::Forked:
    case ProcessEvent::Kind::Executed: {
      if (onlyChildrenOf_ != 0 &&
          (e.kind == ProcessEvent::Kind::Forked ? e.parent != onlyChildrenOf_
                                                : !watched_.count(e.pid))) {
        break;
      }
      Watched& w = watched_[e.pid];
      end(w);
      if (e.kind == ProcessEvent::Kind::Forked) {
        w = Watched();  // the id's earlier process has ended
      } else {
        // The same process (its fd folder stays good), a new program: its
        // sockets are the new program's to use.
        w.runRead = false;
        w.run = Identity();
        w.looks = 0;
        w.stretches = 0;
        w.sockets.clear();
      }
      begin(e.pid, w, now);
      break;
    }
    case ProcessEvent::Kind::Exited:
      young_.ended(e.pid);
      end(e.pid);
      break;
    case ProcessEvent::Kind::Acknowledged:
      break;
  }
}

void YoungProcessHistory::begin(uint32_t pid, Watched& w, Time now) {
  // The executable as the process runs it now (a forked child runs its
  // parent's until its exec): read once, while the process surely lives.
  struct stat exe {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  w.program = stat(link.c_str(), &exe) == 0 ? ProgramId{uint64_t(exe.st_dev), uint64_t(exe.st_ino)}
                                            : ProgramId{};
  w.openedSockets = false;
  auto pace = habits_.quietRun(w.program) ? YoungProcesses::Pace::Quiet
                                          : YoungProcesses::Pace::Full;
  if (uint32_t madeRoom = young_.started(pid, now, pace)) end(madeRoom);
}

void YoungProcessHistory::end(Watched& w) {
  habits_.ran(w.program, w.openedSockets);
  w.program = ProgramId{};
  w.openedSockets = false;
}

void YoungProcessHistory::end(uint32_t pid) {
  auto w = watched_.find(pid);
  if (w == watched_.end()) return;
  end(w->second);
  watched_.erase(w);
}

bool YoungProcessHistory::look(uint32_t pid, Watched& w, Time now) {
  looks_.fetch_add(1, std::memory_order_relaxed);
  if (!w.fds.ok()) {
    w.fds = FolderHandle::open("/proc/" + std::to_string(pid) + "/fd");
    if (!w.fds.ok()) return false;
  }
  // Since Linux 6.2 the folder's size is the number of open descriptors, at
  // the cost of one call (the whole table costs one per descriptor). While
  // it stays the same the table is read only now and then, for a
  // descriptor closed and another opened in between (a name lookup closes
  // /etc/hosts and opens its socket): every kWholeAfter in a process's
  // first moments, at every kWholeEvery-th look later. Before 6.2 the size
  // is 0, and each look reads the table.
  struct stat folder {};
  if (fstat(w.fds.fd(), &folder) != 0) return false;  // ended
  const uint64_t count = uint64_t(folder.st_size);
  const uint64_t look = ++w.looks;
  if (w.stretches < kMostStretchReads && !young_.early(pid, now)) {
    stretchFirstMoments(pid, w, now);
  }
  const bool early = young_.early(pid, now);
  bool due = early ? now - w.wholeRead >= kWholeAfter : look % kWholeEvery == 0;
  bool same = look > 1 && count != 0 && count == w.count && !due;
  w.count = count;
  if (same) {
    askPending(pid, w, now);  // a TCP connection may have come up meanwhile
    return true;
  }
  w.wholeRead = now;
  // What the first look finds was inherited, through the fork or across the
  // exec: not opened by the program, but by one that is found through the
  // socket while it is open (and a short-lived child would be named for its
  // parent's sockets).
  const bool inherited = look == 1;
  bool fresh = false;
  char target[64];
  bool complete = readFolder(w.fds.fd(), [&](const char* fd) {
    ssize_t n = readlinkat(w.fds.fd(), fd, target, sizeof target);
    uint64_t inode;
    if (n <= 0 || size_t(n) >= sizeof target || !socketInode(target, size_t(n), inode)) return;
    auto [it, added] = w.sockets.try_emplace(inode);
    KnownSocket& s = it->second;
    s.look = look;
    if (!added) return;
    s.tables = inherited ? 0 : tablesOf(w.fds.fd(), fd);
    s.fd = std::atoi(fd);
    s.since = now;
    s.state = s.tables ? KnownSocket::State::Pending : KnownSocket::State::Ignored;
    fresh = fresh || s.tables;
  });
  // The folder of an ended process can no longer be read.
  if (!complete) return false;
  if (fresh && !w.openedSockets) {
    // Whatever the program did before, this run is looked at as often as any.
    w.openedSockets = true;
    habits_.usedSockets(w.program);
    young_.quicken(pid, now);
  }
  // The sockets of processes of other namespaces are of no packets
  // captured here: they are not looked for.
  bool elsewhere = fresh && !inCaptureNetwork(pid);
  for (auto it = w.sockets.begin(); it != w.sockets.end();) {
    KnownSocket& s = it->second;
    if (s.look != look) {  // closed
      it = w.sockets.erase(it);
      continue;
    }
    if (s.state == KnownSocket::State::Pending && elsewhere) {
      s.state = KnownSocket::State::Ignored;
    } else if (s.state == KnownSocket::State::Remembered) {
      // Still held: the use is the latest, for as long as the process is young.
      write(pid, w, s, now);
    }
    ++it;
  }
  // A TCP socket is asked first: it may be connected already, and closed
  // by the time the process's folder has been read for its run.
  askPending(pid, w, now);
  if (fresh && !elsewhere && !w.runRead) {
    // Read at its first socket (most processes have none), before the
    // socket is matched: by then the process may be ending, and its
    // executable's path no longer readable. (A socket asked and found
    // connected has had it read for its record just now.)
    w.run = identifyProcess("/proc", pid);
    w.runRead = true;
  }
  return true;
}

void YoungProcessHistory::stretchFirstMoments(uint32_t pid, Watched& w, Time now) {
  // The process's first thread, which opens a small program's sockets (a
  // process that sleeps has not waited: it is not stretched).
  std::string text;
  std::optional<uint64_t> waited;
  if (readFileAt(w.fds.fd(), "../schedstat", text, 128)) waited = waitTimeFromSchedstat(text);
  bool stretched = waited && young_.stretchEarly(pid, std::chrono::nanoseconds(*waited), now);
  // Read again when the stretch ends (it may have waited more since), a
  // few times at most, and never for a process that is not stretched.
  w.stretches = stretched ? w.stretches + 1 : kMostStretchReads;
}

template <class Each>
bool YoungProcessHistory::readFolder(int folder, Each&& each) {
  if (lseek(folder, 0, SEEK_SET) != 0) return false;
  if (!listing_) listing_.reset(new char[kListingBytes]);
  while (true) {
    long n = getdents64(folder, listing_.get(), kListingBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (long at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(listing_.get() + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      each(name);
    }
    // /proc fills the buffer as far as the descriptors go: one with room
    // for more holds the end (which spares the call that would say so).
    if (n == 0 || size_t(n) + kRoomForOne <= kListingBytes) return true;
  }
}

void YoungProcessHistory::askPending(uint32_t pid, Watched& w, Time now) {
  for (auto& [inode, s] : w.sockets) {
    if (s.state != KnownSocket::State::Pending) continue;
    if (now - s.since > kPendingFor) {
      s.state = KnownSocket::State::Ignored;
    } else if (!(askDirectly_ && (s.tables & (kTcp4 | kTcp6)) && ask(pid, w, inode, s, now))) {
      pending_.push_back({pid, inode});
    }
  }
}

bool YoungProcessHistory::ask(uint32_t pid, Watched& w, uint64_t inode, KnownSocket& s, Time now) {
  HeldSocket held = askHeldSocket(pid, s.fd, inode, network_);
  switch (held.answer) {
    case HeldSocket::Answer::Connected:
      if (RecentSocketUsers::answersFor(held.tuple)) {
        s.tuple = held.tuple;
        s.state = KnownSocket::State::Remembered;
        write(pid, w, s, now);
      }
      return true;
    case HeldSocket::Answer::NotYet:
      return true;  // asked again at the next look
    case HeldSocket::Answer::NotOurs:
    case HeldSocket::Answer::Gone:
      s.state = KnownSocket::State::Ignored;
      return true;
    case HeldSocket::Answer::Unavailable:
      break;
  }
  askDirectly_ = false;
  return false;
}

uint8_t YoungProcessHistory::tablesOf(int fds, const char* fd) const {
  // The socket's protocol, as sockfs names it; the path goes through this
  // process's handle on the other's fd folder.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", fds, fd);
  char name[32];
  ssize_t n = getxattr(path, "system.sockprotoname", name, sizeof name - 1);
  if (n < 0) return errno == ENOENT ? 0 : uint8_t(kAnyTable);  // closed, or not told
  name[n] = 0;
  size_t length = strnlen(name, size_t(n));
  std::string_view protocol(name, length);
  if (protocol == "TCP") return kTcp4;
  if (protocol == "TCPv6") return kTcp6;
  if (protocol == "UDP") return kUdp4;
  if (protocol == "UDPv6") return kUdp6;
  return 0;
}

bool YoungProcessHistory::inCaptureNetwork(uint32_t pid) const {
  struct stat st {};
  std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
  return stat(link.c_str(), &st) == 0 && uint64_t(st.st_ino) == network_;
}

YoungProcessHistory::KnownSocketRef YoungProcessHistory::pendingSocket(uint32_t pid,
                                                                       uint64_t inode) {
  auto w = watched_.find(pid);
  if (w == watched_.end()) return {};
  auto s = w->second.sockets.find(inode);
  if (s == w->second.sockets.end() || s->second.state != KnownSocket::State::Pending) return {};
  return {&w->second, &s->second};
}

void YoungProcessHistory::readTables(Time now) {
  uint8_t wanted = 0;
  for (const auto& [pid, inode] : pending_) {
    if (KnownSocketRef ref = pendingSocket(pid, inode); ref.socket) wanted |= ref.socket->tables;
  }
  static const struct {
    Table bit;
    TableKind kind;
  } kTables[] = {{kUdp4, {AF_INET, 17}},
                 {kUdp6, {AF_INET6, 17}},
                 {kTcp4, {AF_INET, 6}},
                 {kTcp6, {AF_INET6, 6}}};
  std::unordered_map<uint64_t, const SocketRow*> byInode;
  for (const auto& t : kTables) {
    if (!(wanted & t.bit)) continue;
    rows_.clear();
    tableReadings_.fetch_add(1, std::memory_order_relaxed);
    // A table that cannot be read leaves its sockets pending.
    if (!tables_->list(t.kind, rows_)) continue;
    byInode.clear();
    for (const SocketRow& row : rows_) {
      if (row.inode != 0) byInode.emplace(row.inode, &row);
    }
    for (const auto& [pid, inode] : pending_) {
      KnownSocketRef ref = pendingSocket(pid, inode);
      if (!ref.socket || !(ref.socket->tables & t.bit)) continue;
      auto found = byInode.find(inode);
      if (found == byInode.end()) continue;
      const SocketRow& row = *found->second;
      KnownSocket& s = *ref.socket;
      if (RecentSocketUsers::answersFor(row.tuple)) {
        s.tuple = row.tuple;
        s.state = KnownSocket::State::Remembered;
        write(pid, *ref.process, s, now);
      } else if (row.tuple.Proto == 6 && row.state == kTcpListen) {
        s.state = KnownSocket::State::Ignored;  // its connections are sockets of their own
      }
    }
  }
}

void YoungProcessHistory::write(uint32_t pid, Watched& w, KnownSocket& s, Time now) {
  // A use of the same run is refreshed once a second.
  if (s.written != Time() && now - s.written < std::chrono::seconds(1)) return;
  s.written = now;
  if (!w.runRead || w.run.Path.empty()) {
    // The executable could not be read at the first socket: perhaps now.
    w.runRead = true;
    Identity again = identifyProcess("/proc", pid);
    bool better = w.run.Key.empty() || isPlaceholder(w.run) || !again.Path.empty();
    if (!isPlaceholder(again) && better) w.run = again;
  }
  ConnectionUser user;
  user.pid = pid;
  if (!w.run.Key.empty() && !isPlaceholder(w.run)) user.run = w.run;
  MutexLock lock(mu_);
  users_.remember(s.tuple, user, now);
}

}  // namespace fm
