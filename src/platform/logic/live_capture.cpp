#include "platform/logic/live_capture.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/packet.h"
#include "platform/logic/capture_readers.h"
#include "platform/logic/path_name.h"

namespace fm {

namespace {

uint16_t littleEndian16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t littleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Everything a started capture holds; shared by the stop and the tasks, so it
// lives until the last of them lets go.
struct Running {
  Running(const capture& c, const CaptureServices& s)
      : c(c),
        library(s.library),
        identify(s.identify),
        seed(s.seedConnections),
        reseedPeriod(s.reseedPeriod) {}
  const capture c;
  LibraryLoader& library;
  const IdentifyFn identify;
  const std::function<void()> seed;
  const std::chrono::steady_clock::duration reseedPeriod;
  DoneSignal done;
  TaskCounter running{3};
  std::atomic<bool> stopped{false};
};

// Closing done first lets a reader whose handle is then closed end quietly;
// the library goes only when no task can call into it any more.
Status stop(Running& r) {
  if (r.stopped.exchange(true)) return Status();
  r.done.close();
  r.c.close(r.c.network);
  r.c.close(r.c.flows);
  r.running.waitForZero();
  return r.library.unload(r.c.dll);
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

  const uint64_t flags = divert::kFlagSniff | divert::kFlagRecvOnly;
  c.flows = open("true", divert::kLayerFlow, 0, flags);
  if (c.flows == divert::invalidHandle()) {
    uint32_t code = library.lastError();
    (void)library.unload(c.dll);
    return Error{"打开进程连接监听失败：" + library.errorText(code)};
  }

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
  // A refused queue setting leaves the library's default, which still works.
  c.set(c.network, divert::kParamQueueLength, 16384);
  c.set(c.network, divert::kParamQueueSize, 32u << 20);
  c.set(c.network, divert::kParamQueueTime, 2000);

  monitor.captureStarted();
  monitor.setStatus(kStatusCapturing);

  auto r = std::make_shared<Running>(c, services);
  Monitor* m = &monitor;
  std::function<void()> tasks[] = {
      [r, m] {
        FinishedOnExit finished(r->running);
        readFlows(*m, r->done, r->c, r->library, r->identify);
      },
      [r, m] {
        FinishedOnExit finished(r->running);
        readPackets(*m, r->done, r->c, r->library);
      },
      [r] { reseedLoop(r->done, r->running, r->seed, r->reseedPeriod); },
  };
  for (size_t i = 0; i < std::size(tasks); ++i) {
    try {
      std::thread(std::move(tasks[i])).detach();
    } catch (const std::system_error& e) {
      // The tasks that never ran count as finished, so the stop can wait.
      for (size_t j = i; j < std::size(tasks); ++j) r->running.finished();
      (void)stop(*r);
      monitor.captureBroken();
      return Error{std::string("启动采集任务失败：") + e.what()};
    }
  }
  return StopCapture([r] { return stop(*r); });
}

IpAddress addr(const capture& c, const uint8_t* field) {
  char text[divert::kAddressTextSize];
  if (!c.format(field, text, sizeof text)) return IpAddress();
  size_t n = 0;
  while (n < sizeof text && text[n] != '\0') ++n;
  // Parsing turns the mapped form ::ffff:a.b.c.d into IPv4, as packets have it.
  return IpAddress::parse(std::string_view(text, n));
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
    Tuple t;
    t.Local = addr(c, &address[divert::kLocalAddrAt]);
    t.Remote = addr(c, &address[divert::kRemoteAddrAt]);
    t.LP = littleEndian16(&address[divert::kLocalPortAt]);
    t.RP = littleEndian16(&address[divert::kRemotePortAt]);
    t.Proto = address[divert::kProtocolAt];
    uint32_t pid = littleEndian32(&address[divert::kProcessIdAt]);
    switch (address[divert::kEventAt]) {
      case divert::kEventFlowEstablished:
        monitor.flowEstablished(t, identify(pid));  // identify runs outside the lock
        break;
      case divert::kEventFlowDeleted:
        monitor.flowDeleted(t, pid);
        break;
      default:
        break;
    }
  }
}

void readPackets(Monitor& monitor, DoneSignal& done, const capture& c, LibraryLoader& library) {
  std::vector<uint8_t> packet(divert::kMtuMax);
  std::array<uint8_t, divert::kAddressSize> address{};
  while (true) {
    uint32_t length = 0;
    if (!c.recv(c.network, packet.data(), divert::kMtuMax, &length, address.data())) {
      uint32_t code = library.lastError();
      endReader(monitor, done, kPacketReaderStopped, library.errorText(code));
      return;
    }
    if (length == 0 || length > divert::kMtuMax) continue;
    bool outbound = (address[divert::kFlagsAt] & divert::kOutboundBit) != 0;
    ParsedPacket parsed = parsePacket(packet.data(), length, outbound);
    Tuple tuple = parsed.ok ? parsed.tuple : unknownPacket(packet.data(), length, outbound);
    monitor.record(length, outbound, tuple);
  }
}

}  // namespace fm
