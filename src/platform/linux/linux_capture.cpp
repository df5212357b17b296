#include "platform/linux/linux_capture.h"

#include <linux/capability.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/linux/flow_watcher.h"
#include "platform/linux/kernel_connection_history.h"
#include "platform/linux/kernel_file_tables.h"
#include "platform/linux/libcrypto_packet_cipher.h"
#include "platform/linux/owner_requests.h"
#include "platform/linux/packet_counter.h"
#include "platform/linux/pcap_source.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/proc_net_tables.h"
#include "platform/linux/seed_connections.h"
#include "platform/linux/shared_table_reads.h"
#include "platform/linux/sock_diag_tables.h"
#include "platform/linux/young_process_history.h"
#include "platform/logic/capture_names.h"
#include "platform/logic/capture_readers.h"
#include "platform/logic/done_signal.h"

namespace fm {

namespace {

constexpr const char* kFlowOpenFailed = "打开进程连接监听失败：";
constexpr const char* kPacketOpenFailed = "打开数据包监听失败：";

// sock_diag where the kernel has it, else the /proc/net files.
Result<std::unique_ptr<SocketTables>> openTables() {
  Result<std::unique_ptr<SockDiagTables>> diag = SockDiagTables::open();
  std::string why;
  if (diag) {
    std::vector<SocketRow> probe;
    Status s = diag.value()->list({AF_INET, 6}, probe);
    if (s) return std::unique_ptr<SocketTables>(std::move(diag.value()));
    why = s.text();
  } else {
    why = diag.text();
  }
  auto files = std::make_unique<ProcNetTables>();
  std::vector<SocketRow> probe;
  Status s = files->list({AF_INET, 6}, probe);
  if (!s) return Error{why + "; " + s.text()};
  return std::unique_ptr<SocketTables>(std::move(files));
}

// Waits until one of the handles is readable or the timeout passes; true
// when the first one is.
bool waitReadable(std::initializer_list<int> fds, int timeoutMs) {
  pollfd p[4];
  nfds_t n = 0;
  for (int fd : fds) {
    if (fd >= 0 && n < 4) p[n++] = {fd, POLLIN, 0};
  }
  // EINTR only shortens the wait.
  if (poll(p, n, timeoutMs) <= 0) return false;
  return n > 0 && p[0].fd == *fds.begin() && (p[0].revents & POLLIN) != 0;
}

// Milliseconds until the time, rounded up so that a wait never ends early.
int millisecondsUntil(std::chrono::steady_clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
  return int(std::max<int64_t>(left.count(), 0));
}

int64_t wallMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// An empty ring is watched for this long before the tasks of a drain (the
// expiry of waiting packets among them) run anyway.
constexpr int kIdleWaitMs = 500;
// The stop counts what the kernel still holds for at most this long.
constexpr std::chrono::milliseconds kStopDrainLimit{80};

class Capture final : public LinuxCapture {
 public:
  Capture(Monitor& monitor, const CaptureSettings& settings, std::unique_ptr<SocketTables> seedTables,
          std::unique_ptr<SocketTables> flowTables, std::unique_ptr<SocketOwners> owners,
          std::unique_ptr<ConnectionHistory> history, std::unique_ptr<PcapSource> pcap,
          std::unique_ptr<OwnerRequests> requests, EventHandle stopEvent,
          std::unique_ptr<PacketCipher> cipher, std::unique_ptr<SocketEnds> ends,
          FlowWatcher::KeptRows kept)
      : monitor_(monitor),
        settings_(settings),
        seedTables_(std::move(seedTables)),
        flowTables_(std::move(flowTables)),
        owners_(std::move(owners)),
        history_(std::move(history)),
        pcap_(std::move(pcap)),
        requests_(std::move(requests)),
        stopEvent_(std::move(stopEvent)),
        identify_([root = settings.procRoot](uint32_t pid) { return identifyProcess(root, pid); }),
        ends_(std::move(ends)),
        watcher_(monitor, *flowTables_, *owners_, identify_, history_.get(), ends_.get(),
                 std::move(kept)),
        cipher_(std::move(cipher)),
        names_(cipher_.get(), monitor.clock()),
        counter_(monitor, pcap_->linkType(), requests_.get(), &names_) {}

  ~Capture() override { stop(); }

  // Each task's thread carries its name, so that top -H (and the capture
  // benchmark) can tell their costs apart.
  void start() {
    flowThread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "fm-flows");
      readFlows();
    });
    packetThread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "fm-packets");
      readPackets();
    });
    seedThread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "fm-seeds");
      reseedLoop(done_, running_, [this] { seedOnce(); }, settings_.seedPeriod);
    });
  }

  void seedOnce() { seedConnections(monitor_, *seedTables_, *owners_, identify_); }

  void stop() override {
    if (stopped_.exchange(true)) return;
    stopMicros_.store(wallMicros());
    done_.close();
    stopEvent_.signal();
    running_.waitForZero();
    if (flowThread_.joinable()) flowThread_.join();
    if (packetThread_.joinable()) packetThread_.join();
    if (seedThread_.joinable()) seedThread_.join();
  }

  uint64_t drops() override { return pcap_->drops(); }
  uint64_t frames() override { return frames_.load(std::memory_order_relaxed); }
  uint64_t kernelPackets() override { return kernelPackets_.load(std::memory_order_relaxed); }
  uint64_t drains() override { return drains_.load(std::memory_order_relaxed); }
  bool countsInKernel() override { return pcap_->kernelCounts() != nullptr; }


 private:
  void readFlows() {
    FinishedOnExit finished(running_);
    std::vector<Tuple> questions;
    auto next = std::chrono::steady_clock::now();
    while (true) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        Status s = watcher_.poll();
        if (!s) {
          endReader(monitor_, done_, kFlowReaderStopped, s.text());
          return;
        }
        next += settings_.flowPeriod;
        if (next <= now) next = now + settings_.flowPeriod;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      waitReadable({requests_->questionFd(), stopEvent_.fd()}, int(std::max<int64_t>(wait, 0)));
      if (done_.closed()) return;
      questions.clear();
      requests_->takeQuestions(questions);
      for (const Tuple& t : questions) watcher_.resolve(t);
      requests_->answer(questions);
    }
  }

  // The ring is drained on a timer (kDrainPeriod), not for every block the
  // kernel hands over: at a few hundred thousand packets a second, a wakeup
  // per block cost more than counting the packets in it.
  void readPackets() {
    FinishedOnExit finished(running_);
    auto previous = std::chrono::steady_clock::now();
    while (true) {
      auto started = std::chrono::steady_clock::now();
      counter_.setNow(started);
      counter_.takeAnswers();
      int n = drain();
      Status counted = n < 0 ? Status() : takeKernelCounts(started, false);
      if (n < 0 || !counted) {
        counter_.flush();
        endReader(monitor_, done_, kPacketReaderStopped,
                  n < 0 ? pcap_->errorText() : counted.text());
        return;
      }
      counter_.expire();
      if (done_.closed()) break;
      auto span = std::chrono::duration_cast<std::chrono::microseconds>(started - previous);
      previous = started;
      // While the kernel counts, the drains keep their pace, whatever the
      // ring holds.
      waitForDrain(started + nextDrainIn(span, pcap_->takeRingBytes()),
                   n == 0 && flowCounts_.empty());
      if (done_.closed()) break;
    }
    drainBeforeStop();
    Status counted = takeKernelCounts(std::chrono::steady_clock::now(), true);
    counter_.flush();  // nothing that was captured is lost at the stop
    endReader(monitor_, done_, kPacketReaderStopped,
              counted ? pcap_->errorText() : counted.text());
  }

  // What the kernel counted instead of handing it over, to the counter
  // after the frames of the drain; at the stop, all of it.
  Status takeKernelCounts(std::chrono::steady_clock::time_point now, bool all) {
    KernelFlowCounts* kernel = pcap_->kernelCounts();
    if (!kernel) return Status();
    flowCounts_.clear();
    Status s = all ? kernel->takeAll(flowCounts_) : kernel->take(now, flowCounts_);
    for (const FlowCount& c : flowCounts_) counter_.counted(c.tuple, c.bytes, c.outbound);
    counter_.commit();
    kernelPackets_.store(kernel->packets(), std::memory_order_relaxed);
    return s;
  }

  // Hands every frame that is ready to the counter, which counts them.
  // Returns their count, or -1 on failure.
  int drain() {
    int total = 0;
    int n;
    do {
      n = pcap_->dispatch(counter_);
      if (n < 0) return -1;
      total += n;
    } while (n == PcapSource::kMostPerDispatch);
    frames_.store(counter_.framesSeen(), std::memory_order_relaxed);
    drains_.fetch_add(1, std::memory_order_relaxed);
    return total;
  }

  // Until the drain is due. After a drain that found the ring empty, until
  // frames are ready too: a quiet ring costs a wakeup only now and then,
  // and the first packet after a pause is read within a block timeout.
  // Answers to owner questions are taken as they come; the stop ends the
  // wait at once.
  void waitForDrain(std::chrono::steady_clock::time_point due, bool ringEmpty) {
    while (!done_.closed()) {
      if (requests_->answersWaiting()) {
        counter_.setNow(std::chrono::steady_clock::now());
        counter_.takeAnswers();
      }
      if (ringEmpty) {
        // Waiting packets are let go after a second even without an answer.
        int timeout = counter_.waitingPackets() ? int(kDrainPeriod.count()) : kIdleWaitMs;
        int ring = pcap_->readyFd();
        if (waitReadable({ring, requests_->answerFd(), stopEvent_.fd()}, timeout)) {
          ringEmpty = false;
          continue;
        }
        // An answer is taken at the top; the time running out (or the
        // stop) ends the wait.
        if (!requests_->answersWaiting()) return;
        continue;
      }
      int wait = millisecondsUntil(due);
      if (wait == 0) return;
      waitReadable({requests_->answerFd(), stopEvent_.fd()}, wait);
    }
  }

  // Counts the frames captured before the stop: those in blocks the kernel
  // has handed over at once, the block it is still filling as soon as it
  // hands that over too (within two block timeouts), or sooner, when a
  // frame captured after the stop shows that every earlier one is here.
  void drainBeforeStop() {
    auto begun = std::chrono::steady_clock::now();
    auto quietBy = begun + 4 * kBlockTimeout;
    auto limit = begun + kStopDrainLimit;
    const int64_t stoppedAt = stopMicros_.load();
    while (true) {
      counter_.setNow(std::chrono::steady_clock::now());
      int n = drain();
      if (n < 0 || pcap_->lastFrameMicros() >= stoppedAt) return;
      auto now = std::chrono::steady_clock::now();
      if (now >= limit || (n == 0 && now >= quietBy)) return;
      if (n == 0) waitReadable({pcap_->readyFd()}, millisecondsUntil(quietBy));
    }
  }

  Monitor& monitor_;
  const CaptureSettings settings_;
  std::unique_ptr<SocketTables> seedTables_;
  std::unique_ptr<SocketTables> flowTables_;
  std::unique_ptr<SocketOwners> owners_;
  std::unique_ptr<ConnectionHistory> history_;
  std::unique_ptr<PcapSource> pcap_;
  std::unique_ptr<OwnerRequests> requests_;
  EventHandle stopEvent_;
  IdentifyFn identify_;
  std::unique_ptr<SocketEnds> ends_;      // null: the TCP table is read whole at every look
  FlowWatcher watcher_;                   // the flow reader's alone
  std::unique_ptr<PacketCipher> cipher_;  // null: QUIC hellos are not read
  CaptureNames names_;                    // the packet reader's alone
  PacketCounter counter_;                 // the packet reader's alone
  DoneSignal done_;
  TaskCounter running_{3};
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> drains_{0};
  std::atomic<uint64_t> kernelPackets_{0};
  std::vector<FlowCount> flowCounts_;  // the packet reader's alone
  std::atomic<int64_t> stopMicros_{0};  // the wall time of the stop
  std::thread flowThread_, packetThread_, seedThread_;
};

bool hasCapability(const __user_cap_data_struct data[2], int cap) {
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

std::string needRootText() {
  std::string self;
  FolderHandle proc = FolderHandle::open("/proc/self");
  if (!proc.ok() || !readLinkAt(proc.fd(), "exe", self)) self = "./flowmeridian";
  return "采集进程网络流量需要 root 权限。请用 sudo 启动云帆灯塔：sudo " + self;
}

bool hasCaptureRights() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return hasCapability(data, CAP_NET_RAW) && hasCapability(data, CAP_NET_ADMIN) &&
         hasCapability(data, CAP_SYS_PTRACE);
}

Result<std::unique_ptr<LinuxCapture>> startLinuxCapture(Monitor& monitor,
                                                        const CaptureSettings& settings) {
  if (settings.checkRights && !hasCaptureRights()) return Error{needRootText()};
  Result<std::unique_ptr<SocketTables>> seedsOwn = openTables();
  if (!seedsOwn) return Error{kFlowOpenFailed + seedsOwn.text()};
  Result<std::unique_ptr<SocketTables>> flowsOwn = openTables();
  if (!flowsOwn) return Error{kFlowOpenFailed + flowsOwn.text()};
  // The kernel's reports of freed sockets spare the watcher most whole
  // reads of the tables; they name sockets by the kernel's numbers, which
  // only sock_diag's tables give.
  std::unique_ptr<SocketEnds> ends;
  if (settings.socketEnds && dynamic_cast<SockDiagTables*>(flowsOwn.value().get())) {
    if (auto opened = SockDiagEnds::open()) ends = std::move(opened.value());
  }
  // The seeds take the flow watcher's reads of the same tables, when one is
  // at most a period of the watcher old.
  auto reads = std::make_shared<TableReads>();
  TableClock steady = [] { return std::chrono::steady_clock::now(); };
  std::unique_ptr<SocketTables> flowTables =
      std::make_unique<KeepingTables>(std::move(flowsOwn.value()), reads, steady);
  std::unique_ptr<SocketTables> seedTables = std::make_unique<RecentTables>(
      std::move(seedsOwn.value()), reads, settings.flowPeriod, steady);
  // Without the kernel's programs (no BPF, no type information) owners are
  // found by reading /proc alone, as reliably, at more cost; sockets that
  // are gone before they are looked up are known from the file tables of
  // new processes, watched while they are young. Where even the process
  // events cannot be had, those sockets stay unattributed.
  std::unique_ptr<SocketHolderPass> pass;
  std::unique_ptr<ConnectionHistory> history;
  if (settings.kernelPrograms && settings.procRoot == "/proc") {
    if (auto kernel = KernelFileTables::open()) pass = std::move(kernel.value());
    if (auto kernel = KernelConnectionHistory::open()) history = std::move(kernel.value());
  }
  if (!history && settings.procRoot == "/proc") {
    if (auto young = YoungProcessHistory::open()) history = std::move(young.value());
  }
  auto owners = std::make_unique<SocketOwners>(settings.procRoot, std::move(pass));
  Result<std::unique_ptr<OwnerRequests>> requests = OwnerRequests::make();
  if (!requests) return Error{kFlowOpenFailed + requests.text()};
  Result<EventHandle> stopEvent = EventHandle::make();
  if (!stopEvent) return Error{kFlowOpenFailed + stopEvent.text()};

  // The sockets that exist before the first packet is captured.
  std::string root = settings.procRoot;
  seedConnections(monitor, *seedTables, *owners,
                  [&root](uint32_t pid) { return identifyProcess(root, pid); });

  Result<std::unique_ptr<PcapSource>> pcap = PcapSource::openLive(
      settings.kernelCounting ? PcapSource::Filter::Counting : PcapSource::Filter::Kernel);
  if (!pcap) return Error{kPacketOpenFailed + pcap.text()};
  // Without the algorithms QUIC hellos go unread; DNS and TLS are read still.
  std::unique_ptr<PacketCipher> cipher;
  if (auto made = makeLibcryptoPacketCipher()) cipher = std::move(made.value());

  auto capture = std::make_unique<Capture>(
      monitor, settings, std::move(seedTables), std::move(flowTables),
      std::move(owners), std::move(history), std::move(pcap.value()), std::move(requests.value()),
      std::move(stopEvent.value()), std::move(cipher), std::move(ends),
      [reads, steady](TableKind kind, const SocketRow* first, const SocketRow* last) {
        reads->keep(kind, first, last, steady());
      });
  monitor.captureStarted();
  monitor.setStatus(kStatusCapturing);
  capture->start();
  return std::unique_ptr<LinuxCapture>(std::move(capture));
}

}  // namespace fm
