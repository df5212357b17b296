#include "platform/logic/live_capture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/annotated_mutex.h"
#include "core/packet.h"
#include "platform/logic/capture_names.h"
#include "platform/logic/capture_readers.h"
#include "platform/logic/divert_record.h"
#include "platform/logic/path_name.h"

namespace fm {

namespace {

// Room for a batch: any single packet fits, and a full batch of ordinary ones.
constexpr uint32_t kBatchBytes = 1u << 20;

// The outcome of the closing, which may come after the stop stopped waiting.
struct Closing {
  Mutex mu;
  std::condition_variable cv;
  std::optional<Status> result GUARDED_BY(mu);
  void finish(Status s) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      result = std::move(s);
    }
    cv.notify_all();
  }
  std::optional<Status> waitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu) {
    MutexLock lock(mu);
    while (!result.has_value() && lock.waitUntil(cv, deadline)) {
    }
    return result;
  }
};

// Everything a started capture holds; shared by the stop and the tasks, so it
// lives until the last of them lets go.
struct Running {
  Running(Monitor& m, const capture& c, const CaptureServices& s)
      : monitor(m),
        c(c),
        library(s.library),
        identify(s.identify),
        seed(s.seedConnections),
        reseedPeriod(s.reseedPeriod),
        stopDeadline(s.stopDeadline),
        cipher(s.cipher) {}
  Monitor& monitor;
  const capture c;
  LibraryLoader& library;
  const IdentifyFn identify;
  const std::function<void()> seed;
  const std::chrono::steady_clock::duration reseedPeriod;
  const std::chrono::steady_clock::duration stopDeadline;
  const PacketCipher* const cipher;
  DoneSignal done;
  TaskCounter running{3};
  TaskCounter readers{2};  // of the three, those that receive
  std::atomic<bool> stopped{false};
};

// Closing done first lets a reader whose handle is then closed end quietly;
// the library goes only when no task can call into it any more.
Status closeAll(Running& r, std::chrono::steady_clock::time_point deadline) {
  if (r.c.shutdown) {
    // Woken receivers drain their queues into the counts, then fail with
    // kErrorNoData; a close after that finds no receive in progress.
    r.c.shutdown(r.c.network, divert::kShutdownBoth);
    r.c.shutdown(r.c.flows, divert::kShutdownBoth);
    r.readers.waitForZeroUntil(deadline);
  }
  r.c.close(r.c.network);
  r.c.close(r.c.flows);
  r.running.waitForZero();
  return r.library.unload(r.c.dll);
}

Status stop(const std::shared_ptr<Running>& r) {
  if (r->stopped.exchange(true)) return Status();
  const auto deadline = std::chrono::steady_clock::now() + r->stopDeadline;
  r->done.close();
  // On some systems a close hangs while a receive is in progress, so the
  // closing runs on a thread of its own and the stop waits for it only until
  // the deadline: the final save must come whatever the driver does. A
  // thread still stuck then is left to the end of the process.
  auto closing = std::make_shared<Closing>();
  std::optional<Status> result;
  try {
    std::thread([r, closing, deadline] { closing->finish(closeAll(*r, deadline)); }).detach();
    result = closing->waitUntil(deadline);
  } catch (const std::system_error&) {
    result = closeAll(*r, deadline);  // no thread to spare: close here, come what may
  }
  // Packets still waiting for an owner are counted before the final save.
  r->monitor.releaseHeld();
  if (!result) return Error{kStopTimedOut};
  return *result;
}

// A refused queue setting leaves the library's default, which still works.
void setQueue(const capture& c, divert::Handle h) {
  c.set(h, divert::kParamQueueLength, divert::kQueueLength);
  c.set(h, divert::kParamQueueSize, divert::kQueueSize);
  c.set(h, divert::kParamQueueTime, divert::kQueueTime);
}

template <class Fn>
bool lookUp(LibraryLoader& library, LibraryLoader::Module module, const char* name, Fn& out,
            std::string& failure) {
  LibraryLoader::Procedure p = library.procedure(module, name);
  if (p == nullptr) {
    uint32_t code = library.lastError();
    failure = std::string("WinDivert.dll 中找不到函数 ") + name + "：" + library.errorText(code) +
              "。请使用 WinDivert 2.x 的 WinDivert.dll";
    return false;
  }
  out = reinterpret_cast<Fn>(p);
  return true;
}

}  // namespace

Result<StopCapture> startCapture(Monitor& monitor, const CaptureServices& services) {
  LibraryLoader& library = services.library;
  Result<std::string> exe = library.executablePath();
  if (!exe) return exe.error();

  const std::string dllPath = folderOf(exe.value()) + kDivertLibraryName;
  capture c;
  c.dll = library.load(dllPath);
  if (c.dll == nullptr) {
    uint32_t code = library.lastError();
    std::string reason = library.errorText(code);
    return Error{"加载 WinDivert.dll 失败：Failed to load " + dllPath + ": " + reason +
                 "。请先完整解压 ZIP"};
  }

  divert::OpenFn open = nullptr;
  std::string missing;
  if (!lookUp(library, c.dll, "WinDivertRecv", c.recv, missing) ||
      !lookUp(library, c.dll, "WinDivertClose", c.close, missing) ||
      !lookUp(library, c.dll, "WinDivertHelperFormatIPv6Address", c.format, missing) ||
      !lookUp(library, c.dll, "WinDivertSetParam", c.set, missing) ||
      !lookUp(library, c.dll, "WinDivertOpen", open, missing)) {
    (void)library.unload(c.dll);  // the start has failed already; nothing to add
    return Error{missing};
  }
  // Libraries before 2.1 lack these; the capture then does without.
  c.shutdown = reinterpret_cast<divert::ShutdownFn>(library.procedure(c.dll, "WinDivertShutdown"));
  c.recvEx = reinterpret_cast<divert::RecvExFn>(library.procedure(c.dll, "WinDivertRecvEx"));

  const uint64_t flags = divert::kFlagSniff | divert::kFlagRecvOnly;
  c.flows = open("true", divert::kLayerFlow, 0, flags);
  if (c.flows == divert::invalidHandle()) {
    uint32_t code = library.lastError();
    (void)library.unload(c.dll);
    return Error{"打开进程连接监听失败：" + library.errorText(code)};
  }
  // A burst of new connections is a burst of events, each of which costs the
  // flow reader several system calls: the flow queue gets the same room.
  setQueue(c, c.flows);

  // Before the packet handle exists, so connections from before the start
  // already have owners when their first packets arrive.
  services.seedConnections();

  c.network = open("!loopback", divert::kLayerNetwork, 0, flags);
  if (c.network == divert::invalidHandle()) {
    uint32_t code = library.lastError();
    c.close(c.flows);
    (void)library.unload(c.dll);
    return Error{"打开数据包监听失败：" + library.errorText(code)};
  }
  setQueue(c, c.network);

  // Events and packets come through two queues with no order between them.
  monitor.holdUnownedPackets();
  monitor.captureStarted();
  monitor.setStatus(kStatusCapturing);

  auto r = std::make_shared<Running>(monitor, c, services);
  Monitor* m = &monitor;
  std::function<void()> tasks[] = {
      [r, m] {
        FinishedOnExit finished(r->running), reader(r->readers);
        readFlows(*m, r->done, r->c, r->library, r->identify);
      },
      [r, m] {
        FinishedOnExit finished(r->running), reader(r->readers);
        readPackets(*m, r->done, r->c, r->library, r->cipher);
      },
      [r] { reseedLoop(r->done, r->running, r->seed, r->reseedPeriod); },
  };
  for (size_t i = 0; i < std::size(tasks); ++i) {
    try {
      std::thread(std::move(tasks[i])).detach();
    } catch (const std::system_error& e) {
      // The tasks that never ran count as finished, so the stop can wait.
      for (size_t j = i; j < std::size(tasks); ++j) {
        r->running.finished();
        if (j < 2) r->readers.finished();
      }
      (void)stop(r);
      monitor.captureBroken();
      return Error{std::string("启动采集任务失败：") + e.what()};
    }
  }
  return StopCapture([r] { return stop(r); });
}

void readFlows(Monitor& monitor, DoneSignal& done, const capture& c, LibraryLoader& library,
               const IdentifyFn& identify) {
  std::array<uint8_t, divert::kAddressSize> address{};
  uint32_t length = 0;
  while (true) {
    if (!c.recv(c.flows, nullptr, 0, &length, address.data())) {
      uint32_t code = library.lastError();
      endReader(monitor, done, kFlowReaderStopped, library.errorText(code));
      return;
    }
    FlowEvent e = decodeFlowEvent(c.format, address.data());
    switch (e.event) {
      case divert::kEventFlowEstablished:
        monitor.flowEstablished(e.tuple, identify(e.pid));  // identify runs outside the lock
        break;
      case divert::kEventFlowDeleted:
        monitor.flowDeleted(e.tuple, e.pid);
        break;
      default:
        break;
    }
  }
}

namespace {

CapturedPacket capturedPacket(const uint8_t* data, uint32_t length, bool outbound,
                              CaptureNames& names) {
  ParsedPacket parsed = parsePacket(data, length, outbound);
  names.look(parsed, data, length, outbound);
  return CapturedPacket{length, outbound,
                        parsed.ok ? parsed.tuple : unknownPacket(data, length, outbound)};
}

// A packet longer than the buffer cannot come (the buffer takes the largest),
// so the library's truncation notice is not taken for a broken capture: the
// truncated packet is counted as received.
bool truncated(uint32_t code, uint32_t received) {
  return code == divert::kErrorInsufficientBuffer && received > 0;
}

void readPacketBatches(Monitor& monitor, DoneSignal& done, const capture& c,
                       LibraryLoader& library, CaptureNames& names) {
  std::vector<uint8_t> packets(kBatchBytes);
  std::vector<uint8_t> addresses(divert::kMaxBatch * divert::kAddressSize);
  std::vector<CapturedPacket> batch;
  batch.reserve(divert::kMaxBatch);
  while (true) {
    uint32_t received = 0;
    uint32_t addressBytes = uint32_t(addresses.size());
    if (!c.recvEx(c.network, packets.data(), kBatchBytes, &received, 0, addresses.data(),
                  &addressBytes, nullptr)) {
      uint32_t code = library.lastError();
      if (!truncated(code, received)) {
        endReader(monitor, done, kPacketReaderStopped, library.errorText(code));
        return;
      }
    }
    received = std::min(received, kBatchBytes);
    size_t count = std::min<size_t>(addressBytes / divert::kAddressSize, divert::kMaxBatch);
    batch.clear();
    // Packed without gaps: each packet's own header says where the next one
    // starts. The last, or one whose length cannot be read, takes the rest.
    size_t at = 0;
    for (size_t i = 0; i < count && at < received; ++i) {
      size_t rest = received - at;
      size_t n = i + 1 < count ? ipPacketLength(&packets[at], rest) : rest;
      if (n == 0) n = rest;
      batch.push_back(capturedPacket(&packets[at], uint32_t(n),
                                     isOutbound(&addresses[i * divert::kAddressSize]), names));
      at += n;
    }
    monitor.record(batch);
    names.report(monitor);
  }
}

}  // namespace

void readPackets(Monitor& monitor, DoneSignal& done, const capture& c, LibraryLoader& library,
                 const PacketCipher* cipher) {
  // This thread's own: the only reader of packets.
  CaptureNames names(cipher, monitor.clock());
  if (c.recvEx) return readPacketBatches(monitor, done, c, library, names);
  std::vector<uint8_t> packet(divert::kMtuMax);
  std::array<uint8_t, divert::kAddressSize> address{};
  while (true) {
    uint32_t length = 0;
    if (!c.recv(c.network, packet.data(), divert::kMtuMax, &length, address.data())) {
      uint32_t code = library.lastError();
      if (!truncated(code, length)) {
        endReader(monitor, done, kPacketReaderStopped, library.errorText(code));
        return;
      }
    }
    if (length == 0 || length > divert::kMtuMax) continue;
    CapturedPacket p = capturedPacket(packet.data(), length, isOutbound(address.data()), names);
    monitor.record(p.bytes, p.outbound, p.tuple);
    names.report(monitor);
  }
}

}  // namespace fm
